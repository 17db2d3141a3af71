#pragma once
// The rows of the lock and the three advertisement channels, which tool and
// sensor configurations name alike in their bodies and records. Internal to
// the parameter types.

#include "core/app/services/parameters/fields.h"

namespace core::parameters {

template <typename P, typename R>
FieldList<P, R> ConfigFlagRows() {
  using Row = Rows<P, R>;
  return {
      Row::F("Locked", "locked", &P::Locked, {}, Copy(&R::locked)),
      Row::F("AdvertisementChannel37", "advertisementChannel37", &P::AdvertisementChannel37, {},
             Copy(&R::advertisementChannel37)),
      Row::F("AdvertisementChannel38", "advertisementChannel38", &P::AdvertisementChannel38, {},
             Copy(&R::advertisementChannel38)),
      Row::F("AdvertisementChannel39", "advertisementChannel39", &P::AdvertisementChannel39, {},
             Copy(&R::advertisementChannel39)),
  };
}

}  // namespace core::parameters
