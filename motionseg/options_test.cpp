#include "motionseg/options.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <variant>

namespace motionseg {
namespace {

TEST(OptionTable, NamesAreUniqueAndKeywordsArePythonNames) {
  std::set<std::string> names, keywords;
  for (const OptionSpec& entry : optionTable()) {
    EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
    const std::string keyword = keywordOf(entry);
    EXPECT_TRUE(keywords.insert(keyword).second) << keyword;
    EXPECT_EQ(keyword.find('-'), std::string::npos) << keyword;
  }
  EXPECT_EQ(keywordOf(optionTable()[0]), "start");
  EXPECT_TRUE(keywords.count("flow_cache"));
  EXPECT_TRUE(keywords.count("lam"));
}

// Every checked option refuses a value outside its range with a message
// naming its flag; the defaults pass, including those that mean "not set".
TEST(OptionTable, CheckRefusesValuesOutsideTheRangeAndAcceptsTheDefaults) {
  EXPECT_NO_THROW(checkOptions(Options()));
  int checked = 0;
  for (const OptionSpec& entry : optionTable()) {
    if (entry.check == OptionCheck::kAny) continue;
    ++checked;
    // Not 0 or -1: those are the "not set" defaults of width and frames.
    const int bad = -2;
    Options options;
    std::visit(
        [&](auto member) {
          if constexpr (std::is_arithmetic_v<std::decay_t<decltype(options.*member)>>)
            options.*member = static_cast<std::decay_t<decltype(options.*member)>>(bad);
        },
        entry.member);
    try {
      checkOptions(options);
      ADD_FAILURE() << entry.name << " accepted " << bad;
    } catch (const EArgumentError& e) {
      // The library names the option neutrally; each front end spells it.
      EXPECT_EQ(e.option(), entry.name) << e.what();
      EXPECT_EQ(std::string(e.what()).rfind(std::string(entry.name) + " must be", 0), 0u) << e.what();
    }
  }
  EXPECT_GE(checked, 8);
  Options zero;
  zero.spacing = 0;
  EXPECT_THROW(checkOptions(zero), EArgumentError);
  Options options;
  options.clustering = "spectral";
  options.regions = 3;
  options.frames = 1;
  options.nu = 0.0f;
  EXPECT_NO_THROW(checkOptions(options));
}

// Options with choices take each of them and refuse anything else, naming
// the option and its choices.
TEST(OptionTable, CheckTakesEachChoiceAndRefusesOthers) {
  int withChoices = 0;
  for (const OptionSpec& entry : optionTable()) {
    if (entry.choices.empty()) continue;
    ++withChoices;
    auto with = [&](const std::string& value) {
      Options options;
      options.*std::get<std::string Options::*>(entry.member) = value;
      return options;
    };
    for (const std::string& choice : entry.choices)
      EXPECT_NO_THROW(checkOptions(with(choice))) << entry.name << " " << choice;
    for (const std::string& bad : {std::string("x"), std::string(), entry.choices[0] + " "}) {
      try {
        checkOptions(with(bad));
        ADD_FAILURE() << entry.name << " accepted \"" << bad << "\"";
      } catch (const EArgumentError& e) {
        EXPECT_EQ(e.option(), entry.name) << e.what();
        EXPECT_NE(e.problem().find("must be one of " + entry.choices[0]), std::string::npos)
            << e.what();
      }
    }
  }
  EXPECT_GE(withChoices, 2);  // clustering, preset
  Options fast;
  fast.preset = "quick";
  try {
    checkOptions(fast);
    ADD_FAILURE() << "preset accepted \"quick\"";
  } catch (const EArgumentError& e) {
    EXPECT_STREQ(e.what(), "preset must be one of accurate fast, not \"quick\"");
  }
}

// Windows need two frames and an overlap below the window; an overlap
// without windows is ignored.
TEST(OptionTable, WindowAndOverlapChecks) {
  struct Case {
    int window, overlap;
    const char* refused;  // the option named, null when accepted
  } cases[] = {
      {0, -1, nullptr}, {0, 7, nullptr},  {2, -1, nullptr},    {2, 1, nullptr},
      {40, 39, nullptr}, {1, -1, "window"}, {4, 4, "overlap"}, {4, 9, "overlap"},
      {4, -3, "overlap"},
  };
  for (const Case& c : cases) {
    Options options;
    options.window = c.window;
    options.overlap = c.overlap;
    if (c.refused == nullptr) {
      EXPECT_NO_THROW(checkOptions(options)) << c.window << " " << c.overlap;
      continue;
    }
    try {
      checkOptions(options);
      ADD_FAILURE() << c.window << " " << c.overlap << " accepted";
    } catch (const EArgumentError& e) {
      EXPECT_EQ(e.option(), c.refused) << e.what();
    }
  }
}

// A number of clusters binds the spectral path only: with multicut, which
// chooses the number itself, it is refused.
TEST(OptionTable, RegionsNeedSpectralClustering) {
  struct Case {
    const char* clustering;
    int regions;
    bool refused;
  } cases[] = {{"multicut", -1, false}, {"multicut", 1, false}, {"multicut", 3, true},
               {"spectral", 3, false}};
  for (const Case& c : cases) {
    Options options;
    options.clustering = c.clustering;
    options.regions = c.regions;
    if (!c.refused) {
      EXPECT_NO_THROW(checkOptions(options)) << c.clustering << " " << c.regions;
      continue;
    }
    try {
      checkOptions(options);
      ADD_FAILURE() << c.clustering << " " << c.regions << " accepted";
    } catch (const EArgumentError& e) {
      EXPECT_EQ(e.option(), "regions") << e.what();
    }
  }
}

}  // namespace
}  // namespace motionseg
