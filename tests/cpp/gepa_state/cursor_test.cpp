#include <gtest/gtest.h>

#include "tavro_gepa/state/cursor.hpp"

TEST(GepaCursor, Placeholder) { EXPECT_EQ(tavro_gepa::as_str(tavro_gepa::GepaCursorPhase::Paused), "paused"); }
