/*
 * Captures up to 64 frames of the current call stack and returns them as text, with C++ names
 * demangled by readable where it can.
 */
#include "core/app/services/stack_text.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace core::services {
namespace {

// "binary(mangled+0x12) [0x...]" with the name demangled where possible.
std::string readable(const char* frame) {
  std::string text(frame);
  auto open = text.find('(');
  auto plus = text.find('+', open);
  // A frame without a name, such as "app(+0x1f)", stays as it is.
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return text;
  auto mangled = text.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                              std::free);
  if (status != 0) return text;
  return text.replace(open + 1, plus - open - 1, name.get());
}

}  // namespace

std::string StackText() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  // One malloc block holds the array and its strings, so a single free releases both; null on
  // failure leaves the result empty.
  std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames, n), std::free);
  std::string out;
  // Frame 0 is this function.
  for (int i = 1; i < n && symbols; ++i) {
    out += readable(symbols.get()[i]);
    out += '\n';
  }
  return out;
}

}  // namespace core::services
