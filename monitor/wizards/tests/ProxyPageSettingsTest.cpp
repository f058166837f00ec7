// The proxy page's fields against the packed proxy string, both ways, with the expected strings
// written out: the type's scheme, the user part, a password without a user, no server.
#include <gtest/gtest.h>

#include <string>

#include "ProxyPageSettings.h"

namespace {

struct PackCase {
    const char* server;
    const char* userName;
    const char* password;
    const char* typeLabel;
    const char* packed;
};

int EntryOf(const char* label)
{
    for (int i = 0; i < kProxyTypeEntryCount; ++i) {
        if (std::string(kProxyTypeEntries[i].label) == label) {
            return i;
        }
    }
    ADD_FAILURE() << "no entry " << label;
    return -1;
}

}  // namespace

TEST(ProxyPageSettingsTest, TheListShowsEveryTypeInItsOrder)
{
    const std::pair<const char*, ProxyType> expected[] = {
        {"HTTP/1.1", ProxyTypeHTTP},   {"HTTP/1.0", ProxyTypeHTTP10}, {"SOCKS4", ProxyTypeSOCKS4},
        {"SOCKS4A", ProxyTypeSOCKS4A}, {"SOCKS5", ProxyTypeSOCKS5},   {"SOCKS5 (send hostnames)", ProxyTypeSOCKS5HN},
    };
    ASSERT_EQ(6, kProxyTypeEntryCount);
    for (int i = 0; i < kProxyTypeEntryCount; ++i) {
        EXPECT_STREQ(expected[i].first, kProxyTypeEntries[i].label);
        EXPECT_EQ(expected[i].second, kProxyTypeEntries[i].type) << expected[i].first;
        EXPECT_EQ(i, ProxyTypeEntryIndex(expected[i].second));
    }
    EXPECT_EQ(0, ProxyTypeEntryIndex(static_cast<ProxyType>(17)));
}

TEST(ProxyPageSettingsTest, FieldsPackAsTypedAndUnpackToTheSameFields)
{
    const PackCase cases[] = {
        {"proxy.lan:3128", "", "", "HTTP/1.1", "http://proxy.lan:3128"},
        {"proxy.lan:3128", "", "", "HTTP/1.0", "http10://proxy.lan:3128"},
        {"host", "", "", "SOCKS4", "socks4://host"},
        {"host:1080", "", "", "SOCKS4A", "socks4a://host:1080"},
        {"host:1080", "ann", "s3cret", "SOCKS5", "socks5://ann:s3cret@host:1080"},
        {"host", "ann", "", "SOCKS5 (send hostnames)", "socks5hn://ann:@host"},
        {"host", "u", "", "HTTP/1.1", "http://u:@host"},
        // A password with no user name is dropped; one holding "@" and ":" is kept whole.
        {"host", "", "lonely", "HTTP/1.1", "http://host"},
        {"host", "u", "p@ss:word", "HTTP/1.1", "http://u:p@ss:word@host"},
        // Taken as typed: no trimming.
        {" host ", "", "", "HTTP/1.1", "http:// host "},
        // No server: a direct connection, whatever else was typed.
        {"", "ann", "pw", "SOCKS5", ""},
    };
    for (const PackCase& c : cases) {
        ProxyPageFields fields;
        fields.server = c.server;
        fields.userName = c.userName;
        fields.password = c.password;
        fields.typeEntry = EntryOf(c.typeLabel);
        const CStr packed = PackedProxyFromFields(fields);
        EXPECT_STREQ(c.packed, packed.GetString()) << c.server << " " << c.userName << " " << c.typeLabel;

        ProxyPageFields back;
        back.server = "untouched";
        if (*c.packed == '\0') {
            EXPECT_FALSE(ProxyFieldsFromPacked(packed, back));
            EXPECT_STREQ("untouched", back.server.GetString()) << "an empty string leaves the fields";
            continue;
        }
        ASSERT_TRUE(ProxyFieldsFromPacked(packed, back)) << c.packed;
        EXPECT_STREQ(c.server, back.server.GetString()) << c.packed;
        EXPECT_STREQ(c.userName, back.userName.GetString()) << c.packed;
        EXPECT_STREQ(*c.userName != '\0' ? c.password : "", back.password.GetString()) << c.packed;
        EXPECT_EQ(EntryOf(c.typeLabel), back.typeEntry) << c.packed;
    }
}
