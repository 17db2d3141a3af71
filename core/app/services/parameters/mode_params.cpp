// The body of cloud_mode/enable: the connection file a cloud installation
// issues for a gateway, decoded straight into the operating-mode record.

#include "core/app/services/parameters/fields.h"
#include "core/config/operation_mode.h"

namespace core::parameters {

KYV_FIELDS(config::OperationMode, NoRecord) {
  return {
      Row::F("Mode", "mode", &Params::Mode),
      Row::F("CloudAddress", "cloudAddress", &Params::CloudAddress),
      Row::F("GatewayID", "gatewayID", &Params::GatewayID),
      Row::F("LocationID", "locationID", &Params::LocationID),
      Row::F("CertCSR", "certCSR", &Params::CertCSR),
      Row::F("CertKEY", "certKEY", &Params::CertKEY),
      Row::F("CertCRT", "certCRT", &Params::CertCRT),
      Row::F("RootCaCRT", "rootCaCRT", &Params::RootCaCRT),
      Row::F("PSK", "psk", &Params::PSK),
  };
}

KYV_PARAMETER_TYPE(config::OperationMode);

}  // namespace core::parameters
