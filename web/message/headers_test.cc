#include "web/message/headers.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace web {
namespace {

struct Op {
  enum Kind { kAdd, kSet, kDel, kClear } kind;
  std::string name;
  std::string value;
};

Op Add(std::string name, std::string value) {
  return {Op::kAdd, std::move(name), std::move(value)};
}
Op Set(std::string name, std::string value) {
  return {Op::kSet, std::move(name), std::move(value)};
}
Op Del(std::string name) { return {Op::kDel, std::move(name), ""}; }
Op Clear() { return {Op::kClear, "", ""}; }

struct HeadersCase {
  std::string name;
  std::vector<Op> ops;
  std::string fields;     // every field after the operations, "Name: value\n" each, in order
  std::string gone = "";  // a name that no field may have any more, or ""

  friend void PrintTo(const HeadersCase& c, std::ostream* os) { *os << c.name; }
};

class HeadersTest : public testing::TestWithParam<HeadersCase> {};

// A list keeps storage past its fields for reuse; what is listed, found or
// replaced must be the fields alone, in their order.
TEST_P(HeadersTest, HoldsExactlyTheFieldsLeft) {
  const HeadersCase& c = GetParam();
  Headers headers;
  for (const Op& op : c.ops) {
    switch (op.kind) {
      case Op::kAdd:
        headers.Add(op.name, op.value);
        break;
      case Op::kSet:
        headers.Set(op.name, op.value);
        break;
      case Op::kDel:
        headers.Del(op.name);
        break;
      case Op::kClear:
        headers.Clear();
        break;
    }
  }
  std::string fields;
  for (const auto& [name, value] : headers.fields()) fields += name + ": " + value + "\n";
  EXPECT_EQ(fields, c.fields);
  if (!c.gone.empty()) {
    EXPECT_FALSE(headers.Has(c.gone));
    EXPECT_EQ(headers.Get(c.gone), "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Operations, HeadersTest,
    testing::Values(
        HeadersCase{"AddKeepsEveryFieldInOrder",
                    {Add("A", "1"), Add("b", "2"), Add("a", "3")},
                    "A: 1\nb: 2\na: 3\n"},
        // The first field of the name, in any case, takes the value in its
        // place; the later ones go.
        HeadersCase{"SetReplacesEveryFieldOfTheName",
                    {Add("A", "1"), Add("b", "2"), Add("a", "3"), Add("C", "4"), Add("A", "5"),
                     Set("a", "x")},
                    "A: x\nb: 2\nC: 4\n"},
        HeadersCase{"SetAppendsANewName", {Add("A", "1"), Set("B", "2")}, "A: 1\nB: 2\n"},
        HeadersCase{"DelRemovesEveryFieldOfTheName",
                    {Add("A", "1"), Add("b", "2"), Add("a", "3"), Add("C", "4"), Del("a")},
                    "b: 2\nC: 4\n",
                    "A"},
        HeadersCase{"DelOfANameNotThere", {Add("A", "1"), Del("B")}, "A: 1\n", "B"},
        HeadersCase{"ClearThenReuseKeepsNoOldField",
                    {Add("A", "1"), Add("B", "2"), Add("C", "3"), Clear(), Add("D", "4")},
                    "D: 4\n",
                    "B"},
        HeadersCase{"AddAfterDelReusesTheFreedStorage",
                    {Add("A", "1"), Add("B", "2"), Add("C", "3"), Del("B"), Add("E", "5")},
                    "A: 1\nC: 3\nE: 5\n",
                    "B"},
        // Storage kept past the fields still holds the old name.
        HeadersCase{"SetAfterDelSeesNoKeptField",
                    {Add("A", "1"), Add("B", "2"), Del("B"), Set("B", "9")},
                    "A: 1\nB: 9\n"},
        HeadersCase{"SetAfterClearSeesNoKeptField",
                    {Add("A", "1"), Add("B", "2"), Clear(), Set("B", "9"), Set("A", "8")},
                    "B: 9\nA: 8\n"}),
    [](const testing::TestParamInfo<HeadersCase>& p) { return p.param.name; });

// A list reused request after request keeps small strings for the next
// fields, but not one request's large values for ever.
TEST(Headers, ClearFreesLargeStringsAndKeepsSmallOnes) {
  Headers headers;
  headers.Add("X-Large", std::string(100000, 'v'));
  headers.Add("X-Small-Name-That-Is-Not-Inline", "small value that is not inline either");
  const size_t before = headers.capacity_bytes();
  ASSERT_GT(before, 100000u);
  headers.Clear();
  EXPECT_LT(headers.capacity_bytes(), 1000u);
  EXPECT_GT(headers.capacity_bytes(), 2 * sizeof(Headers::Field));
}

}  // namespace
}  // namespace web
