/*
 * Pins the folding rule for single runes first, then for whole UTF-8 strings, where length changes
 * and invalid bytes also matter.
 */
#include "core/case_fold.h"

#include <gtest/gtest.h>

namespace dovrik::core {
namespace {

TEST(FoldRune, SmallestCodePointOfTheOrbit) {
  struct Row {
    const char* name;
    char32_t in;
    char32_t want;
  };
  // K, k and the Kelvin sign share one orbit whose smallest member is U+004B, so all three give K.
  // By the same rule capital sharp s goes to the small one, U+00DF.
  const Row rows[] = {
      {"lower to upper", U'k', U'K'},
      {"upper stays", U'K', U'K'},
      {"Kelvin sign", U'\u212A', U'K'},
      {"long s with S", U'\u017F', U'S'},
      {"final sigma", U'\u03C2', U'\u03A3'},
      {"sigma", U'\u03C3', U'\u03A3'},
      {"capital sharp s (status S)", U'\u1E9E', U'\u00DF'},
      {"dotted capital I folds only in Turkic text", U'\u0130', U'\u0130'},
      {"dotless i", U'\u0131', U'\u0131'},
      {"Cherokee small letter", U'\uAB70', U'\u13A0'},
      {"Deseret (outside the basic plane)", U'\U00010428', U'\U00010400'},
      {"no case", U'7', U'7'},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(static_cast<uint32_t>(FoldRune(row.in)), static_cast<uint32_t>(row.want));
  }
}

TEST(FoldCase, WholeTexts) {
  EXPECT_EQ(FoldCase("Version"), "VERSION");
  // The result can be shorter than the input: three bytes become one.
  EXPECT_EQ(FoldCase("\xe2\x84\xaa"), "K");                       // the Kelvin sign
  EXPECT_EQ(FoldCase("\xc3\xa9t\xc3\xa9"), "\xc3\x89T\xc3\x89");  // été
  // The literal is split because b is a hexadecimal digit and would otherwise extend the \xff
  // escape.
  EXPECT_EQ(FoldCase("a\xff"
                     "b"),
            "A\xff"
            "B");                               // stray bytes kept
  EXPECT_EQ(FoldCase("\xc3\x9f"), "\xc3\x9f");  // no full folding to "ss"
}

}  // namespace
}  // namespace dovrik::core
