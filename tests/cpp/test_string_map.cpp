#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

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
          if (ot != oracle.end()) {
            EXPECT_EQ(it->second, ot->second);
          }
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

TEST(StringMap, KeysOfEveryLengthThatDifferInOneByte) {
  // The hash reads keys by words, in pieces that depend on the length: keys
  // of 0 to 40 bytes that differ only in one byte, or only in length, must
  // all stay apart.
  StringMap<std::string> map;
  std::vector<std::string> keys;
  for (std::size_t length = 0; length <= 40; ++length) {
    const std::string base(length, 'x');
    keys.push_back(base);
    for (std::size_t at = 0; at < length; ++at) {
      std::string key = base;
      key[at] = static_cast<char>(at % 2 == 0 ? '\0' : '\xff');
      keys.push_back(key);
    }
  }
  for (const auto& key : keys) ASSERT_TRUE(map.emplace(key, key).second) << key.size();
  ASSERT_EQ(map.size(), keys.size());
  for (const auto& key : keys) {
    auto it = map.find(key);
    ASSERT_NE(it, map.end()) << key.size();
    EXPECT_EQ(it->second, key);
  }
  EXPECT_EQ(map.find(std::string(41, 'x')), map.end());
  for (std::size_t i = 0; i < keys.size(); i += 2) ASSERT_EQ(map.erase(keys[i]), 1u);
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(map.contains(keys[i]), i % 2 == 1) << keys[i].size();
}
