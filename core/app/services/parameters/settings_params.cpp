/*
 * Maps the bodies of two settings onto their records. No row carries a rule, so the work lies in
 * the copy steps: hosts are lower-cased, and optional texts become unset when empty. Some record
 * members are named differently from their JSON keys, so each row has to be read as a pair.
 */
#include "core/app/services/parameters/settings_params.h"

#include "core/app/services/parameters/fields.h"

namespace core::parameters {

// When the body leaves the user name or password empty, Apply clears the stored one; it does not
// keep the old value.
KYV_FIELDS(SMTPConfigParams, models::SMTPConfig) {
  return {
      Row::F("Host", "host", &Params::Host, {}, CopyAs(&Record::host, Lowered)),
      Row::F("Port", "port", &Params::Port, {}, Copy(&Record::port)),
      Row::F("Username", "username", &Params::Username, {}, UnsetWhenEmpty(&Record::username)),
      Row::F("Password", "password", &Params::Password, {}, UnsetWhenEmpty(&Record::password)),
      Row::F("Anonymous", "anonymous", &Params::Anonymous, {}, Copy(&Record::anonymous)),
      Row::F("InsecureTLS", "insecureTLS", &Params::InsecureTLS, {}, Copy(&Record::insecureTLS)),
  };
}

// proxyTopicPrefix and authType use plain Copy, so an empty text is not turned into none for them.
// clientID, certificate and privateKey land in proxyClientID, cert and pKey.
KYV_FIELDS(ProxyBrokerParams, models::MQTTProxyBroker) {
  return {
      Row::F("Enabled", "enabled", &Params::Enabled, {}, Copy(&Record::enabled)),
      Row::F("Host", "host", &Params::Host, {}, CopyAs(&Record::host, Lowered)),
      Row::F("Port", "port", &Params::Port, {}, Copy(&Record::port)),
      Row::F("Username", "username", &Params::Username, {}, UnsetWhenEmpty(&Record::username)),
      Row::F("Password", "password", &Params::Password, {}, UnsetWhenEmpty(&Record::password)),
      Row::F("ClientID", "clientID", &Params::ClientID, {}, UnsetWhenEmpty(&Record::proxyClientID)),
      Row::F("ProxyTopicPrefix", "proxyTopicPrefix", &Params::ProxyTopicPrefix, {}, Copy(&Record::proxyTopicPrefix)),
      Row::F("AuthType", "authType", &Params::AuthType, {}, Copy(&Record::authType)),
      Row::F("RootCA", "rootCA", &Params::RootCA, {}, UnsetWhenEmpty(&Record::rootCA)),
      Row::F("RootCAFilename", "rootCAFilename", &Params::RootCAFilename, {}, UnsetWhenEmpty(&Record::rootCAFilename)),
      Row::F("Certificate", "certificate", &Params::Certificate, {}, UnsetWhenEmpty(&Record::cert)),
      Row::F("CertificateFilename", "certificateFilename", &Params::CertificateFilename, {},
             UnsetWhenEmpty(&Record::certFilename)),
      Row::F("PrivateKey", "privateKey", &Params::PrivateKey, {}, UnsetWhenEmpty(&Record::pKey)),
      Row::F("PrivateKeyFilename", "privateKeyFilename", &Params::PrivateKeyFilename, {},
             UnsetWhenEmpty(&Record::pKeyFilename)),
  };
}

KYV_PARAMETER_RECORD_TYPE(SMTPConfigParams);
KYV_PARAMETER_RECORD_TYPE(ProxyBrokerParams);

}  // namespace core::parameters
