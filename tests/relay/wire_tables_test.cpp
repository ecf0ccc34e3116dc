// The shared wire tables: how a received key or op code is read back.

#include <gtest/gtest.h>

#include <string_view>

#include "qv/protocol/categories.h"
#include "qv/protocol/match_packets.h"

namespace qv::proto {
namespace {

TEST(WireTables, HeadersAndNamesFindTheirCategoryAndNothingElse) {
  struct Case {
    std::string_view text;
    int byHeader;
    int byName;
  };
  // Here -1 means no match. PLACE and COUNTRY are two headers for category 4, while matching stays
  // exact: wrong case, a trailing space or empty text finds nothing.
  const Case cases[] = {
      {"HUMAN", 0, -1},   {"PLACE", 4, -1},  {"COUNTRY", 4, -1}, {"Human", -1, 0},
      {"Country", -1, 4}, {"human", -1, -1}, {"PLACE ", -1, -1}, {"", -1, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CategoryOfHeader(c.text), c.byHeader) << "'" << c.text << "'";
    EXPECT_EQ(CategoryOfName(c.text), c.byName) << "'" << c.text << "'";
  }
  // Walks the whole table, so a row added later is checked without a new case above.
  for (const Category& c : kCategories) {
    EXPECT_EQ(CategoryOfHeader(c.header), c.index);
    EXPECT_EQ(CategoryOfName(c.name), c.index);
  }
}

TEST(WireTables, BotAnswerOpsCoverFiveBotsEachWay) {
  namespace b = pkt::bot_answers;
  struct Case {
    int32_t op;
    bool host;
    bool relayed;
    int bot;
  };
  // Host ops run from 13 to 17 and relayed ops from 18 to 22, both for bots 0 to 4. The cases take
  // both ends of each range and the neighbours 12 and 23, which belong to neither.
  const Case cases[] = {{12, false, false, -1}, {13, true, false, 0}, {17, true, false, 4},
                        {18, false, true, 0},   {22, false, true, 4}, {23, false, false, -1}};
  for (const Case& c : cases) {
    EXPECT_EQ(b::IsHostOp(c.op), c.host) << c.op;
    EXPECT_EQ(b::IsOp(c.op), c.relayed) << c.op;
    // Ops outside both ranges carry no bot, so BotOf is not asked about them.
    if (c.bot >= 0) {
      EXPECT_EQ(b::BotOf(c.op), c.bot) << c.op;
      EXPECT_EQ((c.host ? b::HostOp(c.bot) : b::Op(c.bot)), c.op);
    }
  }
}

}  // namespace
}  // namespace qv::proto
