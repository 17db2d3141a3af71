/*
 * Maps the bodies for factories, gateways, couplers and locations onto their records. The edit
 * tables and the gateway creation table embed the table that holds the name and add one row, so a
 * change to a name row reaches them too. The rows carry no rules; the gateway identifier is the
 * one text that is rewritten on its way into the record.
 */
#include "core/app/services/parameters/site_params.h"

#include <algorithm>

#include "core/app/services/parameters/fields.h"

namespace core::parameters {

using models::Factory;
using models::FieldbusCoupler;
using models::Gateway;
using models::Location;

std::string sanitizeIdentifier(std::string_view identifier) {
  // Works on its own copy, so the caller's text is untouched. GW:01 and gw-01 give the same
  // result, so identifiers that differ only in this way become equal.
  std::string out = Lowered(identifier);
  std::ranges::replace(out, ':', '-');
  return out;
}

KYV_FIELDS(FactoryParams, Factory) {
  return {
      Row::F("Name", "name", &Params::Name, {}, Copy(&Factory::name)),
      Row::F("City", "city", &Params::City, {}, UnsetWhenEmpty(&Factory::city)),
      Row::F("Country", "country", &Params::Country, {}, UnsetWhenEmpty(&Factory::country)),
  };
}

KYV_FIELDS(CouplerParams, FieldbusCoupler) { return {Row::F("Name", "name", &Params::Name, {}, Copy(&Record::name))}; }

KYV_FIELDS(EditCouplerParams, FieldbusCoupler) {
  return Join(Row::Embed<CouplerParams>(),
              {Row::F("LocationID", "locationID", &Params::LocationID, {}, Copy(&Record::locationID))});
}

KYV_FIELDS(GatewayParams, Gateway) { return {Row::F("Name", "name", &Params::Name, {}, Copy(&Record::name))}; }

KYV_FIELDS(CreateGatewayParams, Gateway) {
  return Join(Row::Embed<GatewayParams>(), {Row::F("Identifier", "identifier", &Params::Identifier, {},
                                                   CopyAs(&Record::identifier, sanitizeIdentifier))});
}

// Without an identifier row, an update cannot change the identifier, whatever the body holds.
KYV_FIELDS(EditGatewayParams, Gateway) {
  return Join(Row::Embed<GatewayParams>(),
              {Row::F("LocationID", "locationID", &Params::LocationID, {}, Copy(&Record::locationID))});
}

// Filling a Location, so that EditLocationParams can embed it.
KYV_FIELDS(LocationParams, Location) { return {Row::F("Name", "name", &Params::Name, {}, Copy(&Record::name))}; }

KYV_FIELDS(EditLocationParams, Location) {
  return Join(Row::Embed<LocationParams>(),
              {Row::F("FactoryID", "factoryID", &Params::FactoryID, {}, Copy(&Record::factoryID))});
}

KYV_PARAMETER_RECORD_TYPE(FactoryParams);
KYV_PARAMETER_RECORD_TYPE(CouplerParams);
KYV_PARAMETER_RECORD_TYPE(EditCouplerParams);
KYV_PARAMETER_RECORD_TYPE(GatewayParams);
KYV_PARAMETER_RECORD_TYPE(CreateGatewayParams);
KYV_PARAMETER_RECORD_TYPE(EditGatewayParams);
// Takes the plain form, unlike its neighbours: the action reads the name itself, and the copy step
// into Location serves the table that embeds this one.
KYV_PARAMETER_TYPE(LocationParams);
KYV_PARAMETER_RECORD_TYPE(EditLocationParams);

}  // namespace core::parameters
