#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "merge/string_map.hpp"

using korvane::merge::StringMap;

TEST(StringMap, AgreesWithAnOrderedMapOverRandomInsertsAndErases) {
  // Few distinct keys and many operations: long probe runs, wrap-around at
  // the end of the slot array and erasures inside runs all happen often.
  std::mt19937 rng(12345);
  for (int round = 0; round < 20; ++round) {
    StringMap<int> map;
    std::map<std::string, int> oracle;
    const int keys = 8 + round * 7;
    for (int step = 0; step < 4000; ++step) {
      const std::string key = "NSE|" + std::to_string(rng() % keys);
      switch (rng() % 3) {
        case 0: {
          const int value = static_cast<int>(rng() % 1000);
          const bool inserted = map.emplace(key, value).second;
          EXPECT_EQ(inserted, oracle.emplace(key, value).second);
          break;
        }
        case 1:
          EXPECT_EQ(map.erase(key), oracle.erase(key));
          break;
        default: {
          auto it = map.find(key);
          auto ot = oracle.find(key);
          ASSERT_EQ(it == map.end(), ot == oracle.end()) << key;
          if (ot != oracle.end()) EXPECT_EQ(it->second, ot->second);
        }
      }
      ASSERT_EQ(map.size(), oracle.size());
    }
    std::map<std::string, int> seen;
    for (const auto& [k, v] : map) seen.emplace(k, v);
    EXPECT_EQ(seen, oracle);
  }
}

TEST(StringMap, LookupByViewAtContainsAndClear) {
  StringMap<std::string> map;
  map.emplace("a", "1");
  map["b"] = "2";
  EXPECT_EQ(map.at(std::string_view("b")), "2");
  EXPECT_THROW(map.at("c"), std::out_of_range);
  EXPECT_TRUE(map.contains("a"));
  EXPECT_FALSE(map.emplace("a", "other").second);
  EXPECT_EQ(map.at("a"), "1");
  map.clear();
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.find("a"), map.end());
  EXPECT_EQ(map.erase("a"), 0u);
}
