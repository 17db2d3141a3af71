/*
 * Starts a service by registering it and logs its name, cut from the demangled dynamic type, so
 * that a service needs no name method of its own.
 */
#include "core/app/services/mqtt_service_methods.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>

#include "core/lib/log/log.h"

namespace core::services {
namespace {

// "versionService" from the dynamic type core::services::versionService.
std::string typeName(const MQTTServiceMethods& service) {
  const char* mangled = typeid(service).name();
  int status = 0;
  // __cxa_demangle allocates with malloc, so free must release it.
  std::unique_ptr<char, void (*)(void*)> full(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = status == 0 ? full.get() : mangled;
  auto colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

}  // namespace

void Start(MQTTServiceMethods& service) {
  service.Register();
  log::Info("{} started", typeName(service));
}

}  // namespace core::services
