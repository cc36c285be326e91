#include <gtest/gtest.h>
#include "core/json.h"
TEST(Json, Smoke) { EXPECT_EQ(vm::json::Dump(vm::json::Map({{"b", 1}, {"a", "<"}})), "{\"a\":\"\\u003c\",\"b\":1}"); }
