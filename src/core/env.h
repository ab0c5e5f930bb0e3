// Environment settings: one parser for each grammar a setting may use, and the readers of
// the settings themselves. A reader never fails: a setting that is unset or does not fit
// its grammar gives the documented default.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvex {

/// The value of environment variable `name` when it is set and is valid UTF-8 (no overlong
/// forms, no surrogates, nothing above U+10FFFF); nothing otherwise.
std::optional<std::string> env_text(const char* name);

/// A decimal floating-point number, and nothing else:
///   [+-]? ( D+ | D+ '.' D* | '.' D+ ) ( [eE] [+-]? D+ )?   or   [+-]? ( inf | infinity | nan )
/// with the words in any letter case. No white space, no hex forms, no `nan(...)`. The value
/// is the correctly rounded double; a magnitude beyond the double range gives ±inf, one below
/// the smallest subnormal gives ±0.
std::optional<double> parse_decimal_float(std::string_view text);

/// An unsigned decimal integer: an optional '+' and one or more ASCII digits (leading zeros
/// allowed), nothing else, fitting in 64 bits.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);

/// TARVEX_BLOSSOM_K_MULT: a decimal float greater than zero (+inf included); 2.0 otherwise.
/// Read again at every call.
double blossom_k_mult_setting();

/// TARVEX_BLOSSOM_INTRA_PAR: exactly "0" is false, exactly "1" is true; anything else, or an
/// unset variable, is nothing and the caller keeps its own default. Read again at every call.
std::optional<bool> blossom_intra_par_setting();

/// Largest worker count TARVEX_BLOSSOM_INTRA_THREADS can ask for.
inline constexpr std::size_t kMaxIntraThreads = 65535;

/// TARVEX_BLOSSOM_INTRA_THREADS: an unsigned decimal, capped at kMaxIntraThreads; 0 (no pool
/// of its own) when unset, not an unsigned decimal, beyond 64 bits, or zero. Read again at
/// every call.
std::size_t blossom_intra_threads_setting();

/// TARVEX_CUDA_DEVICE_ID: an unsigned decimal (optional '+', digits only, fitting in 64 bits);
/// 0 when unset, not valid UTF-8, or of any other form. Read again at every call.
std::uint64_t cuda_device_id_setting();

}  // namespace tarvex
