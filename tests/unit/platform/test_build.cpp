// The library links and the placeholder catalogue keeps default texts.
#include <gtest/gtest.h>

#include "platform/catalogue.h"

TEST(Catalogue, DefaultTextOfLiteral) {
  EXPECT_STREQ(getstring("IDBA_X|Default | text"), "Default | text");
}
