#pragma once
// Column mappings of the site records. Internal to the models' .cpp files.

#include "core/app/models/record.h"
#include "core/app/models/site.h"

namespace core::models {

const Mapping<Factory>& FactoryMapping();
const Mapping<Location>& LocationMapping();
const Mapping<Gateway>& GatewayMapping();
const Mapping<FieldbusCoupler>& FieldbusCouplerMapping();

}  // namespace core::models
