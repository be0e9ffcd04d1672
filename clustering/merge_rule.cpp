/*
 * Turns a merge-rule text into a CMergeRule and back into text. "affine" and "specified" both keep
 * the defaults (Affine, limit 2). Any other text is read as a limit, with or without the "affine:"
 * prefix. name() prints text that parse reads back to the same rule.
 */
#include "clustering/merge_rule.h"

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace {

bool parseLimit(const std::string& text, float& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  const float v = std::strtof(text.c_str(), &end);
  // The whole text must be a finite number of at least 0, so "1.5" passes while "2x", "inf" and
  // "-1" fail.
  if (end != text.c_str() + text.size() || !std::isfinite(v) || v < 0.0f) return false;
  value = v;
  return true;
}

}  // namespace

CMergeRule CMergeRule::parse(const std::string& text) {
  CMergeRule rule;
  if (text == "affine" || text == "specified") return rule;
  if (text == "none") {
    rule.kind = Kind::None;
    return rule;
  }
  if (text == "translation") {
    rule.kind = Kind::Translation;
    return rule;
  }
  const std::string prefix = "affine:";
  // Without the prefix, the text itself is the number, so "3" and "affine:3" give the same rule.
  const std::string number = text.compare(0, prefix.size(), prefix) == 0 ? text.substr(prefix.size()) : text;
  if (parseLimit(number, rule.limit)) return rule;
  throw std::invalid_argument("merge rule \"" + text +
                              "\": expected affine, affine:LIMIT (a number >= 0), translation or none");
}

std::string CMergeRule::name() const {
  switch (kind) {
    case Kind::None:
      return "none";
    case Kind::Translation:
      return "translation";
    case Kind::Affine:
      break;
  }
  if (limit == 2.0f) return "affine";
  std::ostringstream s;
  // Nine significant digits are enough for any float to read back to the same value.
  s.precision(9);
  s << "affine:" << limit;
  return s.str();
}
