// The JSON reader, into a record of every field kind and as a raw value; what it reads, the
// writer writes as JSON that reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/json.hpp"

namespace {

struct inner {
  std::string Name;
  std::int32_t N = 0;
};
// The initializers matter: without them a scalar that decode does not set would be read
// uninitialized by encode.
struct everything {
  std::string S;
  bool B = false;
  std::int64_t I = 0;
  std::uint16_t U = 0;
  double D = 0;
  std::vector<std::string> List;
  std::map<std::string, std::int32_t> Map;
  std::optional<inner> Opt;
  std::vector<inner> Records;
  boost::json::value Raw;
};

}  // namespace

template <>
struct kt::json::describe<inner> {
  static constexpr auto fields = std::tuple{kt::json::field("name", &inner::Name), kt::json::field("n", &inner::N)};
};
template <>
struct kt::json::describe<everything> {
  static constexpr auto fields = std::tuple{
      kt::json::field("s", &everything::S),         kt::json::field("b", &everything::B),
      kt::json::field("i", &everything::I),         kt::json::field("u", &everything::U),
      kt::json::field("d", &everything::D),         kt::json::field("list", &everything::List),
      kt::json::field("map", &everything::Map),     kt::json::field("opt", &everything::Opt),
      kt::json::field("records", &everything::Records), kt::json::field("raw", &everything::Raw)};
};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  everything e;
  // Input that does not fit the record is no failure. For input that does, the test is that the
  // written text is accepted again, not that back equals e.
  if (kt::json::decode(in, e)) {
    everything back;
    if (!kt::json::decode(kt::json::encode(e), back)) std::abort();
  }
  // Tried on the same bytes whatever happened above, since input that does not fit the record gets
  // no further there and would leave the writer untested.
  if (auto v = kt::json::parse(in)) {
    if (!kt::json::parse(kt::json::encode(*v))) std::abort();
  }
  return 0;
}
