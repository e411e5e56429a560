#include "apiutil/answer.h"

#include <gtest/gtest.h>

#include "apiutil/testing/http_testing.h"
#include "core/errors.h"

namespace dovrik::apiutil {
namespace {

struct Item {
  std::string name;
  int64_t size = 0;
  template <class V>
  void Fields(V& v) {
    v("name", name);
    v("size", size);
  }
};

void ExpectJSONHeaders(const MemoryResponse& w) {
  EXPECT_EQ(w.Header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.Header("Cache-Control"), "no-store");
}

TEST(WriteJSON, WritesHeadersStatusAndOneLine) {
  MemoryResponse w;
  WriteJSON(w, 201, Item{"<b>Tom & Jerry</b> \xc3\xa9", 5});
  EXPECT_EQ(w.status, 201);
  ExpectJSONHeaders(w);
  EXPECT_EQ(w.body, "{\"name\":\"<b>Tom & Jerry</b> \xc3\xa9\",\"size\":5}\n");

  MemoryResponse list;
  WriteJSON(list, 200, std::vector<Item>{});
  EXPECT_EQ(list.body, "[]\n");

  MemoryResponse tree;
  WriteJSON(tree, 200, core::Json{{"a", "x<y"}});
  EXPECT_EQ(tree.body, "{\"a\":\"x<y\"}\n");
}

TEST(WriteJSON, AbsentValuesAnd204SendNoBody) {
  struct Row {
    const char* name;
    std::function<void(MemoryResponse&)> write;
    int status;
  };
  const Row rows[] = {
      {"nullopt", [](MemoryResponse& w) { WriteJSON(w, 200, std::nullopt); }, 200},
      {"nullptr", [](MemoryResponse& w) { WriteJSON(w, 202, nullptr); }, 202},
      {"empty optional", [](MemoryResponse& w) { WriteJSON(w, 200, std::optional<Item>()); }, 200},
      {"null shared pointer", [](MemoryResponse& w) { WriteJSON(w, 200, std::shared_ptr<Item>()); },
       200},
      {"204 with a value",
       [](MemoryResponse& w) {
         WriteJSON(w, 204, Item{"x", 1});
       },
       204},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MemoryResponse w;
    row.write(w);
    EXPECT_EQ(w.status, row.status);
    ExpectJSONHeaders(w);
    EXPECT_EQ(w.body, "");
  }
  MemoryResponse present;
  WriteJSON(present, 200, std::make_shared<Item>(Item{"x", 1}));
  EXPECT_EQ(present.body, "{\"name\":\"x\",\"size\":1}\n");
}

TEST(WriteJSON, AFailingWriteIsIgnored) {
  MemoryResponse w;
  w.fail_writes = true;
  WriteJSON(w, 200, Item{"x", 1});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "");
}

TEST(WriteError, WritesTheMappedBody) {
  struct Row {
    const char* name;
    core::Error err;
    int status;
    std::string body;
  };
  const Row rows[] = {
      {"no error", core::Error(), 200, "{\"error\":\"\",\"message\":\"\"}\n"},
      {"validation error", core::Wrap(core::InvalidError("body", "empty request body"), "decode"),
       400,
       "{\"error\":\"invalid_input\",\"message\":\"empty request body\",\"field\":\"body\"}\n"},
      {"sentinel", core::Annotate(core::ErrTaskNotFound, "t<1>"), 404,
       "{\"error\":\"not_found\",\"message\":\"task not found: t<1>\"}\n"},
      {"task error", core::Error(core::NewError(core::ErrorKind::kToolMissing, "", "ffmpeg")), 424,
       "{\"error\":\"task_error\",\"message\":\"tool_missing: "
       "ffmpeg\",\"kind\":\"tool_missing\"}\n"},
      {"cancellation", core::Wrap(core::ErrCanceled, "x"), 499,
       "{\"error\":\"canceled\",\"message\":\"request canceled\"}\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MemoryResponse w;
    WriteError(w, row.err);
    EXPECT_EQ(w.status, row.status);
    ExpectJSONHeaders(w);
    EXPECT_EQ(w.body, row.body);
  }
}

TEST(Answers, NoContentAndMethodNotAllowed) {
  MemoryResponse empty;
  NoContent(empty);
  EXPECT_EQ(empty.status, 204);
  EXPECT_TRUE(empty.headers.empty());
  EXPECT_EQ(empty.body, "");

  MemoryResponse w;
  MethodNotAllowed(w, "PATCH");
  EXPECT_EQ(w.status, 405);
  ExpectJSONHeaders(w);
  EXPECT_EQ(w.body,
            "{\"error\":\"method_not_allowed\",\"message\":\"method PATCH not allowed\"}\n");
}

}  // namespace
}  // namespace dovrik::apiutil
