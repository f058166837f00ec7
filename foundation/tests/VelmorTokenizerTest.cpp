// VelmorTokenizer: empty tokens, skipping repeated separators and the byte limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VelmorTokenizer.h"

namespace {

std::vector<std::string> Tokens(const char* text, char separator, int limit, bool skip)
{
    VelmorTokenizer tokenizer(text, separator, limit, skip);
    std::vector<std::string> tokens;
    while (const char* token = tokenizer.NextToken()) {
        tokens.push_back(token);
        // No input in these tests yields more than four tokens, so passing 100 means NextToken
        // does not end. The break turns an endless loop into a failure.
        if (tokens.size() > 100) {
            ADD_FAILURE() << "no end";
            break;
        }
    }
    EXPECT_EQ(nullptr, tokenizer.NextToken()) << "stays at the end";
    return tokens;
}

}  // namespace

TEST(VelmorTokenizerTest, TokensFollowTheCuttingRules)
{
    struct Case {
        const char* text;
        int limit;
        bool skip;
        std::vector<std::string> tokens;
    };
    // A separator closes the token before it, and nothing follows a final one: "//a//" gives two
    // empty tokens, "a" and one more empty token. The limit counts bytes of the text, separators
    // included, so 5 leaves "abc/d" and 4 leaves "abc/". A limit of -1 means none.
    const Case cases[] = {
        {"a/b", -1, false, {"a", "b"}},
        {"//a//", -1, true, {"a"}},
        {"//a//", -1, false, {"", "", "a", ""}},
        {"a/", -1, false, {"a"}},
        {"", -1, false, {}},
        {"/", -1, true, {}},
        {"abc/def", 5, false, {"abc", "d"}},
        {"abc/def", 3, false, {"abc"}},
        {"abc/def", 4, false, {"abc"}},
        {"abc/def", 0, false, {}},
        {"abc/def", 100, true, {"abc", "def"}},
        {"/a/b/c", 4, true, {"a", "b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.text << "\" limit=" << c.limit << " skip=" << c.skip);
        EXPECT_EQ(c.tokens, Tokens(c.text, '/', c.limit, c.skip));
    }
}

TEST(VelmorTokenizerTest, DoneAndDegenerateInputs)
{
    VelmorTokenizer limited("abcdef", '/', 2, false);
    EXPECT_FALSE(limited.Done());
    EXPECT_STREQ("ab", limited.NextToken());
    // Done turns true as soon as the last token has been handed out, without a further call that
    // returns null.
    EXPECT_TRUE(limited.Done());

    // A null text behaves like an empty one and gives no tokens.
    EXPECT_EQ((std::vector<std::string>{}), Tokens(nullptr, '/', -1, false));
    EXPECT_EQ((std::vector<std::string>{"a/b"}), Tokens("a/b", '\0', -1, true)) << "a zero separator cuts nothing";
}
