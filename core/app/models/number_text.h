#pragma once
// Shortest texts of floating-point numbers that read back to the same value
// at the number's own precision. Stateless; any thread.

#include <string>

namespace core::models {

// As JSON numbers: plain decimals from 1e-6 up to below 1e21 (and 0),
// exponent form outside; "null" for NaN and infinities.
std::string JsonNumber(float v);
std::string JsonNumber(double v);

// The %g choice of form with the shortest digits: exponent form ("1e-05",
// "1.5e+06") when the decimal exponent is below -4 or at least 6.
std::string ShortestNumber(double v);

}  // namespace core::models
