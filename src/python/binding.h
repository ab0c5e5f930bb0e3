// The Python binding layer in one include for glue files: errors, references, object
// access, arguments and their converters, NumPy arrays, results and the builders of
// methods, functions, properties and classes.
#pragma once

#include "python/access.h"
#include "python/args.h"
#include "python/arrays.h"
#include "python/builders.h"
#include "python/errors.h"
#include "python/gil.h"
#include "python/ref.h"
#include "python/results.h"
