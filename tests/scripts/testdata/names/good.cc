// The forms the naming rules accept; check_names_test.sh expects no breach here.
#include <functional>
#include <string>

#include "core/error.h"

#define DOVRIK_SAMPLE(x) x##Suffix  // camelCase inside a macro is the preprocessor's
#define SAMPLE_CALL(fn) fn()

namespace dovrik::sample {

const core::Error ErrNoSample = core::Error::New("sample: none");  // the error values' form
inline constexpr int kMaxItems = 10'000;
using tcp = boost::asio::ip::tcp;  // a library's name kept
using LineList = std::vector<std::string>;

enum class Kind : uint8_t { kNone = 0, kFile = 1 << 1 };

struct Options {
  std::string base_url;  // JSON: "baseUrl", as a string it stays
  std::function<void(int64_t written, int64_t total)> progress;
  int MaxItems() const { return max_items > 0 ? max_items : kMaxItems; }
  int max_items = 0;

  template <class V>
  void Fields(V& v) {
    v("baseUrl", base_url);
    v("maxItems", max_items);
  }
};

class Reader final {
 public:
  explicit Reader(std::string text) : text_(std::move(text)), seen_{0} {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  bool operator==(const Reader& other) const { return text_ == other.text_; }

  // Accessors take the member's name; ranges need begin and end.
  const std::string& text() const { return text_; }
  auto begin() const { return text_.begin(); }
  auto end() const { return text_.end(); }
  [[nodiscard]] core::Result<std::string> ReadLine(const core::Context& ctx, size_t limit);

 private:
  std::string text_;
  size_t seen_;
};

core::Result<std::string> Reader::ReadLine(const core::Context& ctx, size_t limit) {
  struct stat st {};
  for (const auto& [key, value] : std::map<int, int>{}) (void)key, (void)value;
  auto pick = [&](std::string_view line_text, int) { return line_text.size() < limit; };
  if (auto cut = text_.find('\n'); cut != std::string::npos && pick(text_, 0)) {
    return text_.substr(0, cut);
  }
  uLong sum = deflateBound(nullptr, 0);  // zlib spells its own names
  std::string message = "parseLine and toolManager() stay in text";
  return message + std::to_string(sum + st.st_size + seen_) + SAMPLE_CALL(ctx.Err);
}

void to_json(nlohmann::json& j, const Options& o);  // what nlohmann looks up by name

// What may fail and gives nothing is a Result<void>; a bare Error is an error value's maker.
core::Result<void> SaveOptions(const Options& o);
core::Result<bool> LoadOptions(Options& out);
core::Error ErrTooMany(size_t count);
core::Error ParseError(std::string_view detail);
static core::Error ReadErr(int errnum);
core::Error Wrap(core::Error cause, std::string_view context);

struct SampleDetail : core::ErrorDetail {
  core::Error Cause() const override { return cause; }
  const core::Error& error() const { return cause; }
  core::Error cause;
};

}  // namespace dovrik::sample

template <>
struct fmt::formatter<dovrik::sample::Kind> : fmt::formatter<std::string_view> {
  auto format(dovrik::sample::Kind k, format_context& ctx) const;
};

TEST(SampleReader, ReadsALine) {
  dovrik::sample::Reader reader("a\nb");
  EXPECT_TRUE(reader.ReadLine(dovrik::core::Context::Background(), 10));
}
