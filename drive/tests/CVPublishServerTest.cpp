// Public file sharing through the web server itself: the random value guards every way in
// ("/~publish", after a disk's prefix, and the "publish=1" query), the wait page reloads on the
// port the server listens on, and hostile file names and links stay text in the pages, as a
// strict HTML parser and a real browser (when one is installed) read them.
#include <sys/stat.h>
#include <unistd.h>

#include "CVPublishTestSupport.h"
#include "CVServer.h"
#include "VelmorOnlineCheck.h"

using davtest::Answer;
using namespace publishtest;

namespace {

class PublishServerTest : public PublishTest {
protected:
    void SetUp() override
    {
        PublishTest::SetUp();
        // The disk pages ask the Internet check first: the fake answers it. Templates come from
        // the fake too (it has none: the built-in pages): a fetch that cannot connect would
        // make the check doubt the connection.
        SetServiceHost(ServiceHostOnlineCheck, fake.HostPort().c_str());
        SetServiceHost(ServiceHostDownload, fake.HostPort().c_str());
        Routes({"https://s.test/1"});
        ASSERT_TRUE(VelmorOnlineCheck::Instance().IsOnlineNow(nullptr));
        SetPublishManager(&manager);
        web.reset(new CVServer(100));
        web->ListenLocal(0, nullptr);
        web->RunAcceptLoop(4);
        web->AddCorvane(disk.get(), "/Docs");
        port = web->GetListenPort();
        rv = web->GetRandomValue().GetString();
    }
    void TearDown() override
    {
        web->Shutdown();
        web.reset();
        SetPublishManager(nullptr);
        SetServiceHost(ServiceHostOnlineCheck, "127.0.0.1:9");
        PublishTest::TearDown();
    }

    Answer WebGet(const std::string& target)
    {
        davtest::RawConnection connection(port);
        connection.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n");
        return connection.ReadAnswer();
    }

    // The routes of one test: the Internet check, shares with these links, and more.
    void Routes(const std::vector<std::string>& links, const std::string& more = "")
    {
        fake.SetRoutes("[{\"path\": \"/check.txt\", \"body\": \"OK\"}, " + ShareRoute(links) +
                       (more.empty() ? "" : ", " + more) + "]");
    }

    std::unique_ptr<CVServer> web;
    unsigned short port = 0;
    std::string rv;
};

// Tags and attributes as Python's HTML parser reads the page: one line per start tag, its name
// and its attributes' names ("tag|name|name"), and a line "href=<value>" per link.
std::string ParsedTags(const std::string& html)
{
    davtest::TempFileForCurl page(html);
    const std::string script = "import html.parser, sys\n"
                               "class P(html.parser.HTMLParser):\n"
                               "    def handle_starttag(self, tag, attrs):\n"
                               "        print('|'.join([tag] + [k for k, v in attrs]))\n"
                               "        print(''.join('href=%s\\n' % v for k, v in attrs if k == 'href'), end='')\n"
                               "p = P(convert_charrefs=True)\n"
                               "p.feed(open(sys.argv[1], encoding='utf-8', errors='strict').read())\n"
                               "p.close()\n";
    davtest::TempFileForCurl program(script);
    int status = 0;
    std::string out =
        davtest::RunCommand(std::string(CORVANE_PYTHON3) + " " + program.Path() + " " + page.Path(), &status);
    EXPECT_EQ(0, status) << out;
    return out;
}

const char kScriptName[] = "<script>document.body.setAttribute('data-owned','script')<.txt";
const char kImageName[] = "<img src=x onerror=\"document.body.setAttribute('data-owned','img')\">.txt";
const char kScriptLink[] = "javascript:document.body.setAttribute('data-owned','link')";
const char kQuoteLink[] = "https://s.test/q\" onmouseover=\"document.body.setAttribute('data-owned','quote')";

}  // namespace

TEST_F(PublishServerTest, EveryWayInNeedsTheRandomValue)
{
    std::string local = LocalFile("a.txt", "a");
    Routes({"https://s.test/1"});
    const std::string paths = "&redirect=false&paths=" + PercentEncode(EncodePaths({local}));
    const char* const refused[] = {"/~publish?x=1", "/~publish?rv=0000000000000000",
                                   "/Docs/~publish?rv=", "/Docs/?publish=1"};
    for (const char* start : refused) {
        SCOPED_TRACE(start);
        Answer answer = WebGet(start + paths);
        ASSERT_TRUE(answer.ok);
        EXPECT_EQ(500, answer.status);
        EXPECT_NE(std::string::npos, answer.body.find("Possible CSRF request")) << answer.body;
    }
    // Nothing was done: no page fetched, no window opened, nothing sent or shared.
    EXPECT_TRUE(manager.shown.empty());
    EXPECT_TRUE(disk->Uploads().empty());
    EXPECT_TRUE(fake.RequestsTo("/backend/").empty());

    const std::string accepted[] = {"/~publish?rv=" + rv, "/Docs/~publish?rv=" + rv, "/Docs/?publish=1&rv=" + rv};
    for (const std::string& start : accepted) {
        SCOPED_TRACE(start);
        Answer answer = WebGet(start + paths);
        ASSERT_TRUE(answer.ok);
        EXPECT_EQ(200, answer.status);
        EXPECT_NE(std::string::npos, answer.body.find("href=\"https://s.test/1\"")) << answer.body;
    }
    EXPECT_EQ(3u, fake.RequestsTo("/backend/").size());
    EXPECT_EQ(1u, disk->Uploads().size());
}

TEST_F(PublishServerTest, TheWaitPageReloadsOnTheListeningPortWithTheRandomValue)
{
    std::string local = LocalFile("a.txt", "a");
    Routes({"https://s.test/1"});
    const std::string encoded = EncodePaths({local});
    Answer wait = WebGet("/~publish?rv=" + rv + "&paths=" + PercentEncode(encoded));
    ASSERT_TRUE(wait.ok);
    EXPECT_EQ(200, wait.status);
    const std::string prefix = "0; url=http://127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(prefix + "/~publish?redirect=false&rv=" + rv + "&paths=" + PercentEncode(encoded),
              wait.Header("refresh"));
    // The page has a length, so the connection can carry the reload.
    EXPECT_EQ(std::to_string(wait.body.size()), wait.Header("content-length"));
    EXPECT_TRUE(disk->Uploads().empty());

    Answer done = WebGet(wait.Header("refresh").substr(prefix.size()));
    EXPECT_EQ(200, done.status);
    EXPECT_NE(std::string::npos, done.body.find("href=\"https://s.test/1\"")) << done.body;
}

TEST_F(PublishServerTest, HostileNamesAndLinksStayTextForAStrictParser)
{
    std::string script = LocalFile(kScriptName, "s");
    std::string image = LocalFile(kImageName, "i");
    std::string quoted = LocalFile("q.txt", "q");
    Routes({kScriptLink, kQuoteLink, "https://s.test/ok"});
    const std::string paths = PercentEncode(EncodePaths({script, image, quoted}));

    Answer wait = WebGet("/~publish?rv=" + rv + "&paths=" + paths);
    Answer done = WebGet("/~publish?rv=" + rv + "&redirect=false&paths=" + paths);
    ASSERT_EQ(200, done.status);
    for (const Answer* answer : {&wait, &done}) {
        std::string tags = ParsedTags(answer->body);
        EXPECT_EQ(std::string::npos, tags.find("script")) << tags;
        EXPECT_EQ(std::string::npos, tags.find("img")) << tags;
        EXPECT_EQ(std::string::npos, tags.find("|onmouseover")) << tags;
        EXPECT_EQ(std::string::npos, tags.find("|onerror")) << tags;
        EXPECT_EQ(std::string::npos, tags.find("href=javascript")) << tags;
    }
    // The only links are the web addresses, each with its class and address alone; the quote
    // stays inside the address.
    std::string tags = ParsedTags(done.body);
    EXPECT_NE(std::string::npos, tags.find("\na|class|href\nhref=" + std::string(kQuoteLink) + "\n")) << tags;
    EXPECT_NE(std::string::npos, tags.find("\na|class|href\nhref=https://s.test/ok\n")) << tags;
    EXPECT_NE(std::string::npos,
              done.body.find(
                  "&lt;script&gt;document.body.setAttribute(&#39;data-owned&#39;,&#39;script&#39;)&lt;.txt</span>"))
        << done.body;
    EXPECT_NE(std::string::npos,
              done.body.find("<span class=\"urlLink\">javascript:document.body.setAttribute(&#39;data-owned&#39;,"
                             "&#39;link&#39;)</span>"))
        << done.body;
}

TEST_F(PublishServerTest, HostileNamesAndLinksStayTextInARealBrowser)
{
    if (!davtest::HaveTool("chromium")) {
        GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
    }
    std::string script = LocalFile(kScriptName, "s");
    std::string image = LocalFile(kImageName, "i");
    std::string quoted = LocalFile("q.txt", "q");
    Routes({kScriptLink, kQuoteLink, "https://s.test/ok"});
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/~publish?rv=" + rv +
                            "&redirect=false&paths=" + PercentEncode(EncodePaths({script, image, quoted}));
    testutil::TempDir profile;
    int status = 0;
    // The page as the browser built it, after its scripts (if any) ran.
    std::string dom = davtest::RunCommand(
        "timeout 120 chromium --headless --no-sandbox --disable-gpu --no-first-run --disable-background-networking "
        "--disable-component-update --disable-default-apps --disable-sync --user-data-dir=" +
            profile.Path() + " --dump-dom '" + url + "' 2>/dev/null",
        &status);
    ASSERT_EQ(0, status) << dom;
    ASSERT_NE(std::string::npos, dom.find("File Upload - Complete")) << dom;
    EXPECT_EQ(std::string::npos, dom.find("data-owned=")) << dom;
    EXPECT_EQ(std::string::npos, dom.find("<img")) << dom;
    EXPECT_EQ(std::string::npos, dom.find("<script")) << dom;
    EXPECT_NE(std::string::npos, dom.find("&lt;script&gt;document.body.setAttribute('data-owned','script')&lt;.txt"))
        << dom;
    EXPECT_NE(std::string::npos, dom.find("href=\"https://s.test/ok\"")) << dom;
    EXPECT_EQ(std::string::npos, dom.find("href=\"javascript")) << dom;
}
