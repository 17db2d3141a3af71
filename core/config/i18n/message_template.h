#pragma once
// The placeholders of catalogue texts: {{.name}} (blanks inside the braces
// allowed) stands for the template data's value of that name.

#include <string>
#include <string_view>

#include "core/config/i18n/sub.h"
#include "shared/result/result.h"

namespace core::i18n {

// The text with every placeholder replaced. Fails on a placeholder without a
// value, on any other {{...}} action and on an unclosed "{{".
Result<std::string> FillTemplate(std::string_view text, const Sub& data);

}  // namespace core::i18n
