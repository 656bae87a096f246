// Decodes arbitrary bytes as config.json: decoding must fail cleanly or give a record whose
// saved form decodes again to the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quelt/configuration.h"
#include "vadrel/encoding/json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = quelt::vadrel::encoding::json;
  auto doc = json::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc) return 0;
  quelt::Configuration c;
  if (!json::FromJson(*doc, c)) return 0;
  std::string first = json::MarshalIndent(json::ToJson(c), "", "\t");
  auto again = json::Parse(first);
  if (!again) std::abort();
  quelt::Configuration d;
  if (!json::FromJson(*again, d)) std::abort();
  if (json::MarshalIndent(json::ToJson(d), "", "\t") != first) std::abort();
  return 0;
}
