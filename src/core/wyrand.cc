/*
 * Draws uniform floats in [0, 1) by scaling the top 63 bits of next() by 2^-63, and draws again
 * whenever rounding reaches 1.0.
 */
#include "core/wyrand.h"

namespace tarvex {

float WyRand::uniform_f32() {
    constexpr float kScale = 1.0842022e-19f;  // 2^-63, exact in f32
    for (;;) {
        const float u = static_cast<float>(next() >> 1) * kScale;
        if (u < 1.0f) return u;
    }
}

double WyRand::uniform_f64() {
    constexpr double kScale = 1.0842021724855044e-19;  // 2^-63
    for (;;) {
        const double u = static_cast<double>(next() >> 1) * kScale;
        if (u < 1.0) return u;
    }
}

}  // namespace tarvex
