// Public file sharing over a loopback server: the refusals and their pages, the wait page and its
// reload, copies on the sharing disk that are not sent twice, files on a network drive, special
// files, the storage-account check, templates from the download service, and hostile names and
// links in the pages.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <functional>

#include "CVPublishTestSupport.h"
#include "CorvaneAsyncTestSupport.h"
#include "FaultInjectingStorageRequest.h"
#include "SettingsHost.h"
#include "ThreadTestUtil.h"

using davtest::Answer;
using namespace publishtest;

namespace {

// The strings go in as they stand, so a caller passes the path and link in the form the page shows
// them. A row ends at its line feed with nothing after it, so searching for two rows joined
// together also checks their order and that nothing comes between them.
std::string PublishedRow(const std::string& path, const std::string& url)
{
    return "<tr>\n<td>\n<span class=\"fileName\">" + path + "</span>\n<br /><a class=\"urlLink\" href=\"" + url +
           "\">" + url + "</a>\n</td>\n</tr>\n";
}

// The message is followed at once by the closing span, so it must match to its last character.
// This matters for near-equal texts: the "Bucket Not Found" message ends without a period for the
// sharing disk and with one for a file on a network drive.
std::string FailedRow(const std::string& path, const std::string& message)
{
    return "<tr>\n<td>\n<span class=\"fileName\">" + path + "</span>\n<br /><span class=\"error\">" + message +
           "</span>\n</td>\n</tr>\n";
}

// Expected alike for a symbolic link, a folder, a FIFO and a path that does not exist.
const char kSpecial[] = "This file appears to be a link or other special file and cannot be shared";
// The date follows from the fixture: its clock stands at 11/14/2023 UTC and timeToLive is 7 days.
// Changing either one, or the fixture's TZ, changes the expected query.
const char kShareQuery[] = "/backend/Shares.ashx?action=createfileshare&expirationdate=11/21/2023";

}  // namespace

// The targets carry no redirect value, which for an acceptable request would bring the wait page.
// A 412 here therefore also shows that these refusals come before the wait page is offered.
TEST_F(PublishTest, RefusalsAnswer412WithTheErrorPage)
{
    struct Case {
        const char* name;
        bool active;
        bool anyConnected;
        std::string target;
        std::string message;
        // Whether the refusal must also ask the manager to open the configuration dialog, which
        // FakeManager records in its "shown" list.
        bool showsConfiguration;
    };
    const std::string rv = std::string("/~publish?rv=") + kRandomValue;
    const std::string onePath = "&paths=" + PercentEncode(EncodePaths({"/tmp/x"}));
    // The first two cases differ only in anyConnected, which selects the message. In the last case
    // three empty paths join to two line feeds, so the value itself is not empty and the refusal
    // has to come from finding no path in it. Messages are written as they appear in the HTML,
    // with quotes as entities.
    const Case cases[] = {
        {"not active, a disk connected", false, true, rv + onePath,
         "File sharing with Corvane is not enabled by default. To turn it on, please see the &quot;Application "
         "Settings&quot; section in the configuration dialog.",
         true},
        {"not active, no disk", false, false, rv + onePath,
         "File sharing with Corvane requires at least one connected online disk. Please connect an online disk and "
         "then enable file sharing under the &quot;Application Settings&quot; section in the configuration dialog.",
         true},
        {"no paths value", true, true, rv, "No Files to Publish", false},
        {"empty paths value", true, true, rv + "&paths=", "No Files to Publish", false},
        {"only line feeds", true, true, rv + "&paths=" + PercentEncode(EncodePaths({"", "", ""})),
         "No Files to Publish", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        manager.config.publishConfig.publishActive.value = c.active;
        manager.anyConnected = c.anyConnected;
        // The list grows with each request, so it is emptied to make the check below speak for
        // this case alone.
        manager.shown.clear();
        Answer answer = Get(c.target);
        ASSERT_TRUE(answer.ok);
        EXPECT_EQ(412, answer.status);
        EXPECT_EQ("text/html", answer.Header("content-type"));
        EXPECT_NE(std::string::npos, answer.body.find("<h2>Error</h2>\n<p class=\"error\">" + c.message + "</p>"))
            << answer.body;
        // Comparing whole lists demands exactly one request to show the configuration, with
        // argument 0, or none at all.
        EXPECT_EQ(c.showsConfiguration ? std::vector<int>{0} : std::vector<int>{}, manager.shown);
    }
    // Nothing in the loop clears these records, so one check after it covers all the cases.
    EXPECT_TRUE(disk->Uploads().empty());
    EXPECT_TRUE(fake.RequestsTo("/backend/").empty());
}

TEST_F(PublishTest, WithoutAManagerTheRequestFailsAsNotConfigured)
{
    // The server reads this pointer when it creates the client for a connection, so clearing it
    // after the server has started still reaches the next request. The exception then leaves Run
    // and PublishClient turns it into a 500 with the report.
    server->server.manager = nullptr;
    Answer answer = Publish({"/tmp/x"});
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(500, answer.status);
    EXPECT_NE(std::string::npos, answer.body.find("xNotConfigured")) << answer.body;
}

TEST_F(PublishTest, TheWaitPageReloadsTheSameRequestOnTheServersPort)
{
    std::string first = LocalFile("a.txt", "alpha");
    // A name whose Base64 holds "+" and "/": both must survive the round trip through the
    // reload address.
    std::string second = LocalFile("b~~~???.txt", "beta");
    std::string encoded = EncodePaths({first, second});
    // Three equal characters in a row make this certain whatever the length of the temporary path.
    // Base64 takes bytes in groups of three, and the last character of a group is the low six bits
    // of its third byte. One of the three "~" (0x7E) falls on that place and gives 62, "+"; one of
    // the three "?" (0x3F) gives 63, "/".
    ASSERT_NE(std::string::npos, encoded.find('+')) << encoded;
    ASSERT_NE(std::string::npos, encoded.find('/')) << encoded;
    fake.SetRoutes("[" + ShareRoute({"https://s.test/1", "https://s.test/2"}) + "]");

    // An empty string makes Publish leave the redirect value out; both forms must give the wait
    // page. Only the address in the refresh header carries redirect=false, which starts the real
    // work.
    for (const char* redirect : {"", "true"}) {
        SCOPED_TRACE(redirect);
        Answer answer = Publish({first, second}, redirect);
        ASSERT_TRUE(answer.ok);
        EXPECT_EQ(200, answer.status);
        const std::string refresh = answer.Header("refresh");
        // The port comes from PublishClient::listenPort, set by the fixture once the server has
        // its port. The paths are percent-encoded again, since a bare "+" in a query is read back
        // as a space.
        EXPECT_EQ("0; url=http://127.0.0.1:" + std::to_string(server->port) +
                      "/~publish?redirect=false&rv=0123456789abcdef&paths=" + PercentEncode(encoded),
                  refresh);
        EXPECT_NE(std::string::npos, answer.body.find("File Upload - In Progress"));
        EXPECT_NE(std::string::npos, answer.body.find("<p>" + first + "\n<br />\n" + second + "\n<br />\n</p>"))
            << answer.body;
        // A leftover "%%%" would mean a placeholder of the page was not filled.
        EXPECT_EQ(std::string::npos, answer.body.find("%%%"));
    }
    // Nothing is published until the reload.
    EXPECT_TRUE(disk->Uploads().empty());
    EXPECT_TRUE(fake.RequestsTo("/backend/").empty());

    Answer wait = Publish({first, second}, "");
    const std::string refresh = wait.Header("refresh");
    const std::string prefix = "0; url=http://127.0.0.1:" + std::to_string(server->port);
    ASSERT_EQ(0u, refresh.find(prefix));
    Answer done = Get(refresh.substr(prefix.size()));
    ASSERT_TRUE(done.ok);
    EXPECT_EQ(200, done.status);
    EXPECT_NE(std::string::npos,
              done.body.find(PublishedRow(first, "https://s.test/1") + PublishedRow(second, "https://s.test/2")))
        << done.body;

    // The same paths sent with a raw "+" (read back as a space) still name the same files.
    fake.ClearRequests();
    // The Base64 is put in without percent-encoding, unlike in Publish, so its "+" reaches the
    // server bare.
    std::string raw = "/~publish?rv=" + std::string(kRandomValue) + "&redirect=false&paths=" + encoded;
    Answer again = Get(raw);
    EXPECT_EQ(200, again.status);
    std::vector<corvane_test::FakeRequest> shares = fake.RequestsTo("/backend/");
    ASSERT_EQ(2u, shares.size());
    // The second file is the one checked because its name is what puts the "+" into the value; a
    // wrongly decoded path would differ here.
    EXPECT_EQ(second, shares[1].Header("x-local-file-path"));
}

TEST_F(PublishTest, FilesAreCopiedToTheSharingDiskOnceAndShared)
{
    std::string first = LocalFile("a.txt", "hello");
    std::string second = LocalFile("b c.txt", "world!");
    // The replies are handed out in turn, so finding link 1 beside the first file and link 2
    // beside the second shows that files are shared in the order asked.
    fake.SetRoutes("[" + ShareRoute({"https://s.test/1", "https://s.test/2"}) + "]");

    Answer answer = Publish({first, second});
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(200, answer.status);
    EXPECT_EQ("text/html; charset=\"utf-8\"", answer.Header("content-type"));
    EXPECT_NE(std::string::npos, answer.body.find("File Upload - Complete"));
    EXPECT_NE(std::string::npos, answer.body.find("<table>\n" + PublishedRow(first, "https://s.test/1") +
                                                  PublishedRow(second, "https://s.test/2") + "</table>"))
        << answer.body;
    EXPECT_NE(std::string::npos, answer.body.find("The link expires on 11/21/2023."));
    EXPECT_EQ(std::string::npos, answer.body.find("Warning:"));
    EXPECT_EQ(std::string::npos, answer.body.find("%%%"));

    // The copy's name is built from a hash of the full local path and the file's own name. The
    // same local file therefore maps to the same copy on each publish, while equal names in
    // different folders stay apart.
    const std::string firstCopy = CopyPath(first, "a.txt");
    const std::string secondCopy = CopyPath(second, "b c.txt");
    // Entries read "path size": "hello" has 5 bytes and "world!" has 6.
    EXPECT_EQ((std::vector<std::string>{firstCopy + " 5", secondCopy + " 6"}), disk->Uploads());
    EXPECT_EQ("hello", Stored(firstCopy));
    EXPECT_EQ("world!", Stored(secondCopy));

    std::vector<corvane_test::FakeRequest> shares = fake.RequestsTo("/backend/");
    ASSERT_EQ(2u, shares.size());
    EXPECT_EQ(kShareQuery, shares[0].Get("path"));
    EXPECT_EQ(kTicket, shares[0].Header("x-login-ticket"));
    // The shared path is the bucket name followed directly by the copy's path, which already
    // begins with a slash.
    EXPECT_EQ("ls-sharing" + firstCopy, shares[0].Header("x-network-file-path"));
    EXPECT_EQ(first, shares[0].Header("x-local-file-path"));
    EXPECT_EQ("a.txt", shares[0].Header("x-file-display-name"));
    EXPECT_EQ("ls-sharing" + secondCopy, shares[1].Header("x-network-file-path"));
    EXPECT_EQ("b c.txt", shares[1].Header("x-file-display-name"));

    // Unchanged files are shared again without being sent again.
    Answer repeat = Publish({first, second});
    EXPECT_EQ(200, repeat.status);
    // Both records run on from the first publish: uploads stay at 2, while share requests go from
    // 2 to 4 because a link is asked for again each time.
    EXPECT_EQ(2u, disk->Uploads().size());
    EXPECT_EQ(4u, fake.RequestsTo("/backend/").size());

    // The same size with other content is sent again, and the copy holds the new content.
    LocalFile("a.txt", "HELLO");
    // Old and new content are both 5 bytes long, so comparing sizes alone would leave the old copy
    // in place and share it.
    Publish({first});
    ASSERT_EQ(3u, disk->Uploads().size());
    EXPECT_EQ(firstCopy + " 5", disk->Uploads()[2]);
    EXPECT_EQ("HELLO", Stored(firstCopy));
}

TEST_F(PublishTest, LinksAndOtherSpecialFilesAreRefusedAndTheRestIsPublished)
{
    std::string plain = LocalFile("plain.txt", "text");
    std::string secret = LocalFile("secret.txt", "do not share");
    std::string link = files.Path() + "/link.txt";
    // The target is an ordinary file that could be published by itself, so a refusal can only be
    // due to the link.
    ASSERT_EQ(0, symlink(secret.c_str(), link.c_str()));
    std::string folder = files.Path() + "/folder";
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    std::string fifo = files.Path() + "/fifo";
    // Opening a FIFO for reading in the plain way waits until someone writes to it. Nobody does
    // here, so an answer at all shows that the publish did not get stuck on it.
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    std::string missing = files.Path() + "/missing.txt";
    fake.SetRoutes("[" + ShareRoute({"https://s.test/plain"}) + "]");

    Answer answer = Publish({link, plain, folder, fifo, missing});
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(200, answer.status);
    // Published rows come before failed ones: the link is first in the request, yet the plain file
    // heads the table. The failed rows keep the order of the request among themselves.
    EXPECT_NE(std::string::npos,
              answer.body.find(PublishedRow(plain, "https://s.test/plain") + FailedRow(link, kSpecial) +
                               FailedRow(folder, kSpecial) + FailedRow(fifo, kSpecial) + FailedRow(missing, kSpecial)))
        << answer.body;
    // The exact list, one entry of 4 bytes for "text", also shows that the content behind the link
    // was not sent.
    EXPECT_EQ((std::vector<std::string>{CopyPath(plain, "plain.txt") + " 4"}), disk->Uploads());
    EXPECT_EQ(1u, fake.RequestsTo("/backend/").size());
}

// Any local user can ask for a publish, and the service runs as root: a file is opened with the
// rights of the disk's local user (the owner of its drive folder, else "nobody"), never root's.
TEST_F(PublishTest, FilesAreReadWithTheRightsOfTheDisksLocalUserNeverRoots)
{
    // The test needs root to give files to another user, and without root there would be no extra
    // rights for the publish to give up.
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root holds rights that the local user lacks";
    }
    const char kUnopenable[] = "Unable to open the file";
    // The file system takes the bare number, so chown needs no account to exist for it.
    const uid_t user = 4242;
    std::string open = LocalFile("open.txt", "anyone may read");
    std::string rootOnly = LocalFile("root-only.txt", "root's own");
    ASSERT_EQ(0, chmod(rootOnly.c_str(), 0600));
    const std::string home = files.Path() + "/home";
    // The folder has to exist before LocalFile writes into it, since LocalFile creates no folders.
    // Mode 0755 lets other users pass through, so a refusal below comes from the file's own 0600
    // and not from the path.
    ASSERT_EQ(0, mkdir(home.c_str(), 0755));
    std::string usersOwn = LocalFile("home/users-own.txt", "the user's own");
    ASSERT_EQ(0, chmod(usersOwn.c_str(), 0600));
    ASSERT_EQ(0, chown(usersOwn.c_str(), user, user));
    fake.SetRoutes("[" + ShareRoute({"https://s.test/1", "https://s.test/2"}) + "]");

    // No drive folder: only what everyone may read.
    Answer answer = Publish({open, rootOnly, usersOwn});
    EXPECT_NE(std::string::npos, answer.body.find(PublishedRow(open, "https://s.test/1") +
                                                  FailedRow(rootOnly, kUnopenable) + FailedRow(usersOwn, kUnopenable)))
        << answer.body;

    // The sharing disk's drive folder (or the folder that holds it) is the user's: the user's
    // files, still not root's.
    const std::string drive = home + "/Drive";
    ASSERT_EQ(0, mkdir(drive.c_str(), 0755));
    // This points into the manager's own configuration. Each request is handed a fresh copy of it,
    // so a change made here takes effect with the next publish.
    BucketConfig* share = manager.config.GetBucketConfigByID(shareID);
    // The first pass gives the drive folder to the user. The second gives only the folder around
    // it, with the drive folder back in root's hands, so the user has to be found through the
    // parent.
    for (const std::string& owned : {drive, home}) {
        SCOPED_TRACE(owned);
        ASSERT_EQ(0, chown(owned.c_str(), user, user));
        share->networkDrive.Set(settings_host::Platform(), CStr(drive.c_str()));
        Answer asUser = Publish({usersOwn, rootOnly});
        EXPECT_EQ(std::string::npos, asUser.body.find(FailedRow(usersOwn, kUnopenable))) << asUser.body;
        // The search stops at the opening of the link because the address depends on how many
        // share requests were answered before.
        EXPECT_NE(std::string::npos, asUser.body.find("<span class=\"fileName\">" + usersOwn + "</span>\n<br /><a"))
            << asUser.body;
        EXPECT_NE(std::string::npos, asUser.body.find(FailedRow(rootOnly, kUnopenable))) << asUser.body;
        // Ownership goes back to root so that the next pass rests on one folder alone.
        ASSERT_EQ(0, chown(owned.c_str(), 0, 0));
    }
    for (const std::string& upload : disk->Uploads()) {
        // A copy's path ends with the file's name, so an upload of root's file would be found by
        // this text.
        EXPECT_EQ(std::string::npos, upload.find("root-only")) << upload;
    }
    // The content was read although the file is 0600 and belongs to the user, which confirms that
    // the whole file was stored and not just a link reported.
    EXPECT_EQ("the user's own", Stored(CopyPath(usersOwn, "users-own.txt")));
}

// These problems concern the sharing disk and not the request, so the answer stays a 200 with the
// completion page, and the reason stands in the file's row. Each case breaks one setting of a
// working setup.
TEST_F(PublishTest, SharingDiskProblemsBecomeFailedRows)
{
    std::string local = LocalFile("a.txt", "a");
    struct Case {
        const char* name;
        // Runs after the settings have been put back and before the request. It works on the
        // fixture's manager directly.
        std::function<void()> arrange;
        std::string message;
    };
    const Case cases[] = {
        {"no such disk configured", [&] { manager.config.publishConfig.bucketID.value = 999999; },
         "File Sharing Bucket Not Found. Check your file sharing configuration"},
        {"the disk does not run", [&] { manager.running.clear(); },
         "File Sharing Bucket Not Found. Check your file sharing configuration"},
        {"sharing disabled for the disk",
         [&] { manager.config.GetBucketConfigByID(shareID)->bucketDisabledFeatures.value = -9; },
         "File Sharing is disabled for this online disk"},
        {"a compatible-layout disk",
         [&] {
             BucketConfig* share = manager.config.GetBucketConfigByID(shareID);
             share->accountType.Set(BucketAccountManagedS3);
             share->bucketName.value = "oldstyle";
         },
         "Sharing files on Legacy or Compatible Online Disks is not supported"},
        {"a 1.0-layout disk",
         [&] {
             // Account type and expected message are those of the case before; just the bucket
             // name differs, so both kinds of name must lead to the refusal.
             BucketConfig* share = manager.config.GetBucketConfigByID(shareID);
             share->accountType.Set(BucketAccountManagedS3);
             share->bucketName.value = "0123456789abcdef0-Docs";
         },
         "Sharing files on Legacy or Compatible Online Disks is not supported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All settings that a case may change are put back first. Without this a case would
        // inherit the fault of the one before it and could show the wrong message. A new case that
        // touches another setting needs a line here too.
        BucketConfig* share = manager.config.GetBucketConfigByID(shareID);
        share->accountType.Set(BucketAccountLoftstore);
        share->bucketName.value = "ls-sharing";
        share->bucketDisabledFeatures.value = 0;
        manager.config.publishConfig.bucketID.value = shareID;
        manager.running[shareID] = disk.get();
        c.arrange();
        Answer answer = Publish({local});
        ASSERT_TRUE(answer.ok);
        EXPECT_EQ(200, answer.status);
        // With the table tags on both sides, the failed row must be the only one.
        EXPECT_NE(std::string::npos, answer.body.find("<table>\n" + FailedRow(local, c.message) + "</table>"))
            << answer.body;
    }
    EXPECT_TRUE(disk->Uploads().empty());
    EXPECT_TRUE(fake.RequestsTo("/backend/").empty());
}

TEST_F(PublishTest, AnOwnStorageAccountSharesOnlyWhenTheServiceHoldsItsSecretKey)
{
    BucketConfig* share = manager.config.GetBucketConfigByID(shareID);
    share->accountType.Set(BucketAccountOwnS3);
    share->bucketName.value = "cv2x0123456789abcdef0123456789abcdef-us/Photos";
    share->accessKey.value = "AK-MINE";
    // Type and bucket name together must give a 2.0 disk. Otherwise the request could be refused
    // for its layout and the account check would not be reached.
    ASSERT_EQ(BucketTypeV2S3, share->GetType());
    std::string local = LocalFile("a.txt", "a");
    const std::string accounts = "/manageawsaccount.ashx?loginticket=TICKET-7&request=get";
    // One text covers three causes: the account has no stored key, the list names another access
    // key, or the list cannot be fetched. A failed fetch thus counts as a refusal and does not end
    // the request with a 500.
    const std::string refused =
        FailedRow(local, "File Sharing for a Personal S3 Account is not enabled unless Secure Web Access is also "
                         "enabled.");
    struct Case {
        const char* name;
        std::string accountsRoute;
        bool shared;
    };
    const Case cases[] = {
        {"secret key held",
         "{\"path\": " + JsonString(accounts) +
             ", \"body\": \"<Success><AwsAccounts><AwsAccount><Nickname>n</Nickname><AccessKey>AK-MINE</AccessKey>"
             "<HasSecretKey>1</HasSecretKey></AwsAccount></AwsAccounts></Success>\"}",
         true},
        {"no secret key",
         "{\"path\": " + JsonString(accounts) +
             ", \"body\": \"<Success><AwsAccounts><AwsAccount><Nickname>n</Nickname><AccessKey>AK-MINE</AccessKey>"
             "<HasSecretKey>0</HasSecretKey></AwsAccount></AwsAccounts></Success>\"}",
         false},
        {"another account only",
         "{\"path\": " + JsonString(accounts) +
             ", \"body\": \"<Success><AwsAccounts><AwsAccount><Nickname>n</Nickname><AccessKey>AK-OTHER</AccessKey>"
             "<HasSecretKey>1</HasSecretKey></AwsAccount></AwsAccounts></Success>\"}",
         false},
        {"the list cannot be fetched", "{\"path\": " + JsonString(accounts) + ", \"status\": 500}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The share route is served in the refused cases as well, so a share request made by
        // mistake would be answered and show up in the count below.
        fake.SetRoutes("[" + c.accountsRoute + ", " + ShareRoute({"https://s.test/own"}) + "]");
        fake.ClearRequests();
        Answer answer = Publish({local});
        ASSERT_TRUE(answer.ok);
        EXPECT_EQ(200, answer.status);
        if (c.shared) {
            EXPECT_NE(std::string::npos, answer.body.find(PublishedRow(local, "https://s.test/own"))) << answer.body;
            EXPECT_EQ(1u, fake.RequestsTo("/backend/").size());
        } else {
            EXPECT_NE(std::string::npos, answer.body.find(refused)) << answer.body;
            EXPECT_TRUE(fake.RequestsTo("/backend/").empty());
        }
    }
}

// The part of the local path below the mount is joined to the bucket name: "<mount>/sub/x.txt" is
// shared as "ls-drive/sub/x.txt". Nothing is really mounted; a plain folder named in networkDrive
// is enough.
TEST_F(PublishTest, FilesOnANetworkDriveAreSharedWhereTheyLie)
{
    const std::string mount = files.Path() + "/drive";
    ASSERT_EQ(0, mkdir(mount.c_str(), 0755));
    ASSERT_EQ(0, mkdir((mount + "/sub").c_str(), 0755));
    std::string onDrive = LocalFile("drive/sub/x.txt", "on the drive");

    CountingDisk* driveDisk = disk.get();  // any running disk object serves: nothing is written
    BucketConfig* drive = new BucketConfig();
    drive->bucketName.value = "ls-drive";
    drive->accountType.Set(BucketAccountLoftstore);
    drive->bucketDisabledFeatures.value = 0;
    manager.config.AddBucketConfig(drive);
    // Kept because each case looks the disk up again by this id and enters it in, or removes it
    // from, the running disks.
    const int driveID = drive->bucketID.value;

    struct Case {
        const char* name;
        std::string mountPath;
        bool running;
        std::string encryptionKey;
        std::string expectedRow;
        // Empty means that no share request may be made at all.
        std::string sharedPath;
    };
    // The final slash must not double the separator or cut off a character of the path. An
    // encrypted disk is still shared, but with a warning. A disk that does not run gives a failed
    // row; the file is not copied to the sharing disk instead.
    const Case cases[] = {
        {"mount path", mount, true, "", PublishedRow(onDrive, "https://s.test/d"), "ls-drive/sub/x.txt"},
        {"mount path with a final slash", mount + "/", true, "", PublishedRow(onDrive, "https://s.test/d"),
         "ls-drive/sub/x.txt"},
        {"encrypted disk", mount, true, "key", PublishedRow(onDrive, "https://s.test/d"), "ls-drive/sub/x.txt"},
        {"disk not running", mount, false, "",
         FailedRow(onDrive, "File Sharing Bucket Not Found. Check your file sharing configuration."), ""},
    };
    fake.SetRoutes("[" + ShareRoute({"https://s.test/d"}) + "]");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BucketConfig* configured = manager.config.GetBucketConfigByID(driveID);
        configured->networkDrive.Set(settings_host::Platform(), CStr(c.mountPath.c_str()));
        configured->encryptionKey.value = c.encryptionKey.c_str();
        if (c.running) {
            manager.running[driveID] = driveDisk;
        } else {
            // The earlier cases left the disk entered as running, so it has to be taken out here.
            manager.running.erase(driveID);
        }
        fake.ClearRequests();
        Answer answer = Publish({onDrive});
        ASSERT_TRUE(answer.ok);
        EXPECT_EQ(200, answer.status);
        EXPECT_NE(std::string::npos, answer.body.find("<table>\n" + c.expectedRow + "</table>")) << answer.body;
        // Both sides are truth values: the warning must be there when a key is set and missing
        // when none is.
        EXPECT_EQ(!c.encryptionKey.empty(),
                  answer.body.find("<br />Warning: Sharing files from an online disk with a HIGH security setting") !=
                      std::string::npos);
        std::vector<corvane_test::FakeRequest> shares = fake.RequestsTo("/backend/");
        if (c.sharedPath.empty()) {
            EXPECT_TRUE(shares.empty());
        } else {
            ASSERT_EQ(1u, shares.size());
            EXPECT_EQ(c.sharedPath, shares[0].Header("x-network-file-path"));
        }
    }
    // The sharing disk's object also serves as the drive's disk, so an upload to either of them
    // would be recorded here.
    EXPECT_TRUE(disk->Uploads().empty());
}

// Unlike a problem with the sharing disk, a share request that fails does not become a row: the
// exception leaves Run and PublishClient answers 500 with the report. The fixture makes the HTTP
// client's retry pauses instant, so the failure comes quickly.
TEST_F(PublishTest, AFailedShareEndsTheRequestWithTheReport)
{
    std::string local = LocalFile("a.txt", "a");
    fake.SetRoutes("[{\"path\": \"/backend/Shares.ashx\", \"status\": 503, \"body\": \"busy\"}]");
    Answer answer = Publish({local});
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(500, answer.status);
    EXPECT_NE(std::string::npos, answer.body.find("xHTTPBadResult")) << answer.body;
    // The copy made before the share stays and is reused next time.
    EXPECT_EQ("a", Stored(CopyPath(local, "a.txt")));
}

TEST_F(PublishTest, TemplatesComeFromTheDownloadServiceWithEveryPlaceholderFilledOnce)
{
    // The fixture points this host at a port meant to serve no templates, which gives the built-in
    // pages. Here the fake serves them; TearDown sets the host back.
    SetServiceHost(ServiceHostDownload, fake.HostPort().c_str());
    // The name itself contains a placeholder. If the page were filled by replacing one placeholder
    // after another over the whole text, the date would end up inside the file name once the row
    // had been inserted.
    std::string local = LocalFile("%%%EXPIREDATE%%%.txt", "x");
    fake.SetRoutes(
        "[" + ShareRoute({"https://s.test/t"}) +
        ", {\"path\": \"/templates/sharinguploadcomplete.html\", \"body\": \"T[%%%SHARE_RESPONSE%%%|%%%EXPIREDATE%%%|"
        "%%%ENCRYPTION_WARNING%%%|%%%SHARE_LINK%%%|%%%EXPIREDATE%%%]\"}"
        ", {\"path\": \"/templates/sharinguploadprogress.html\", \"body\": "
        "\"W[%%%SHARE_RESPONSE%%%|%%%ERROR_RESPONSE%%%]\"}"
        ", {\"path\": \"/templates/sharinguploaderror.html\", \"body\": \"E[%%%ERROR_RESPONSE%%%]\"}]");

    Answer done = Publish({local});
    EXPECT_EQ(200, done.status);
    // The row keeps the name with its placeholder text untouched, while the date fills both of its
    // places in the template. The gap between the second and third bar is the warning, empty
    // because the disk has no key.
    EXPECT_EQ("T[" + PublishedRow(local, "https://s.test/t") +
                  "|11/21/2023||https://www.corvane.net/account/shares|11/21/2023]",
              done.body);

    manager.config.subAccountFlag.value = true;
    done = Publish({local});
    EXPECT_NE(std::string::npos, done.body.find("|https://www.corvane.net/subaccount/shares|")) << done.body;

    Answer wait = Publish({local}, "");
    // The error placeholder has no value on the wait page and becomes empty text, not a leftover
    // mark.
    EXPECT_EQ("W[" + local + "\n<br />\n|]", wait.body);

    Answer error = Get(std::string("/~publish?rv=") + kRandomValue);
    EXPECT_EQ(412, error.status);
    EXPECT_EQ("E[No Files to Publish]", error.body);

    // Each request fetched the three pages, in the order error, wait, completion.
    std::vector<corvane_test::FakeRequest> templates = fake.RequestsTo("/templates/");
    // Four requests came before, two completed, one wait page and one refusal, at three templates
    // each: 4 x 3 = 12. A publish added above this line changes the number.
    ASSERT_EQ(12u, templates.size());
    EXPECT_EQ("/templates/sharinguploaderror.html", templates[0].Get("path"));
    EXPECT_EQ("/templates/sharinguploadprogress.html", templates[1].Get("path"));
    EXPECT_EQ("/templates/sharinguploadcomplete.html", templates[2].Get("path"));

    // A template answered with an error status is replaced by the built-in page.
    fake.SetRoutes("[{\"prefix\": \"/templates/\", \"status\": 404}]");
    error = Get(std::string("/~publish?rv=") + kRandomValue);
    EXPECT_EQ(412, error.status);
    EXPECT_NE(std::string::npos, error.body.find("<p class=\"error\">No Files to Publish</p>"));
}

// A copy over an older one of the same size meets one storage fault at each call: the request
// either reports the link with the new content stored, or fails with the report; the copy then
// holds the old or the new content, nothing else on the disk changes, and publishing again
// succeeds.
TEST_F(PublishTest, ACopyWholeOrNotWhateverSingleStorageFaultItMeets)
{
    typedef FaultInjectingStorageRequest::Fault Fault;
    threadtest::FakeThreadClock clock(threadtest::FakeThreadClock::OwnThreadOnly);
    std::string local = LocalFile("a.txt", "NEW!!");
    const std::string copy = CopyPath(local, "a.txt");
    fake.SetRoutes("[" + ShareRoute({"https://s.test/f"}) + "]");

    // What one run left behind: the answer's status, whether the page shows the link, the number
    // of storage calls the publish made, and the content of the copy and of an unrelated file read
    // back afterwards.
    struct Outcome {
        int status = 0;
        bool linked = false;
        int calls = 0;
        std::string copy, keep;
    };
    // Plays one case from scratch on its own store with three disks in turn: one writes the old
    // state, one publishes while the fault is armed, and one reads the result. The reader has its
    // own cache folder, so it reports what the storage holds and not what the faulty disk
    // remembers.
    auto runCase = [&](Fault fault, int index) {
        Outcome outcome;
        // The case before moved the clock forward by 100 seconds, so it is set back before the old
        // copy is written.
        TestNow() = kNow;
        MemoryStorageRequest caseStore;
        testutil::TempDir caseCache;
        for (const char* sub : {"/setup", "/faulty", "/reader"}) {
            mkdir((caseCache.Path() + sub).c_str(), 0700);
        }
        {
            disktest::StoreCopyRelay setupRelay(&caseStore);
            disktest::AdvTestDisk setup(&caseStore, &setupRelay);
            setup.Disk()->archiveFlag.value = 0;
            setup.Configure(caseCache.Path() + "/setup");
            asynctest::Write(setup, "/keep.txt", "untouched");
            setup.CreateDirectory("/~PublicFileSharing", 0);
            // "OLD!!" has the same 5 bytes as the new content, so the size gives no hint that the
            // copy is out of date.
            asynctest::Write(setup, copy.c_str(), "OLD!!");
            setup.Shutdown();
        }
        // The new copy is younger than the old one, as it would be.
        TestNow() = kNow + 100;
        // Wraps the store that the setup disk filled, so whatever gets past the fault lands where
        // the reader will look.
        FaultInjectingStorageRequest requests(caseStore);
        disktest::StoreCopyRelay relayOfCase(&caseStore);
        {
            disktest::AdvTestDisk faulty(&requests, &relayOfCase);
            faulty.Disk()->archiveFlag.value = 0;
            faulty.Disk()->retryCount.value = 1;
            faulty.Configure(caseCache.Path() + "/faulty");
            manager.running[shareID] = &faulty;
            // Armed only after Configure, and disarmed before Shutdown, so call 1 is the first
            // storage call of the publish itself and the count leaves out start and stop of the
            // disk.
            requests.Arm(fault, index);
            Answer answer = Publish({local});
            requests.Disarm();
            outcome.calls = requests.Calls();
            outcome.status = answer.status;
            outcome.linked = answer.body.find(PublishedRow(local, "https://s.test/f")) != std::string::npos;
            // The manager holds a bare pointer, so the entry must go before the disk is destroyed
            // at the end of this block.
            manager.running.erase(shareID);
            faulty.Shutdown();
        }
        disktest::StoreCopyRelay readerRelay(&caseStore);
        disktest::AdvTestDisk reader(&caseStore, &readerRelay);
        reader.Configure(caseCache.Path() + "/reader");
        outcome.copy = asynctest::Read(reader, copy.c_str());
        outcome.keep = asynctest::Read(reader, "/keep.txt");
        // Publishing again, with the storage sound, succeeds and stores the new content.
        manager.running[shareID] = &reader;
        // The reader disk now takes the sharing disk's place. Whatever the fault left on the
        // storage must not keep a later publish from working.
        Answer again = Publish({local});
        manager.running.erase(shareID);
        EXPECT_EQ(200, again.status);
        EXPECT_NE(std::string::npos, again.body.find(PublishedRow(local, "https://s.test/f")));
        EXPECT_EQ("NEW!!", asynctest::Read(reader, copy.c_str()));
        reader.Shutdown();
        return outcome;
    };

    // The run without a fault proves the setup and counts the calls, which then bound the loop
    // over fault positions.
    Outcome clean;
    try {
        clean = runCase(Fault::None, 0);
    } catch (CVException& e) {
        FAIL() << FormatExceptionDetailed(ExceptionError, &e, "clean run").GetString();
    }
    ASSERT_EQ(200, clean.status);
    ASSERT_TRUE(clean.linked);
    ASSERT_EQ("NEW!!", clean.copy);
    // A guard against an empty test: with no calls counted, the loop below would run no case and
    // still pass.
    ASSERT_GT(clean.calls, 1);
    for (Fault fault : {Fault::Refuse, Fault::LoseAnswer, Fault::StorageDown}) {
        // Each kind of fault strikes each call once. If the clean run made 4 calls, that gives 3 x
        // 4 = 12 cases.
        for (int index = 1; index <= clean.calls; ++index) {
            SCOPED_TRACE(std::string(FaultInjectingStorageRequest::FaultName(fault)) + " at call " +
                         std::to_string(index));
            const Outcome outcome = runCase(fault, index);
            EXPECT_TRUE(outcome.status == 200 || outcome.status == 500) << outcome.status;
            // A 200 is accepted only with the link and the new content; a page with a failed row
            // for this file would not pass.
            if (outcome.status == 200) {
                EXPECT_TRUE(outcome.linked);
                EXPECT_EQ("NEW!!", outcome.copy);
            } else {
                // New content after a 500 is allowed, since the fault may strike once the copy has
                // been stored. A mixture or a missing copy is not.
                EXPECT_TRUE(outcome.copy == "OLD!!" || outcome.copy == "NEW!!") << outcome.copy;
            }
            EXPECT_EQ("untouched", outcome.keep);
        }
    }
}

namespace {

// Every debug line and exception report, as text.
class CollectingSink : public IDebugEventSink {
public:
    // Server threads may report while the test thread reads, so the text is guarded by the lock in
    // both directions.
    void OnDebugPrint(const char* text) override
    {
        std::lock_guard<std::mutex> scope(lock);
        all += text;
        all += "\n";
    }
    // Stores the full detailed report and not just the short text, so that anything carried in the
    // exception's details is searched as well.
    void OnException(ExceptionType type, const CVException& exception, const char* text) override
    {
        std::lock_guard<std::mutex> scope(lock);
        all += FormatExceptionDetailed(type, &exception, text).GetString();
        all += "\n";
    }
    void OnClearException(int) override {}
    // Returns a copy made under the lock, so the caller can search it while more lines arrive.
    std::string All()
    {
        std::lock_guard<std::mutex> scope(lock);
        return all;
    }

private:
    std::mutex lock;
    std::string all;
};

}  // namespace

// The login ticket and the share-signing key reach neither a debug line, nor a report, nor a
// page, whatever fails on the way.
TEST_F(PublishTest, NoSecretReachesALogOrAPage)
{
    const std::string ticket = "TICKET-MARKER-5150";
    manager.config.loginTicket.value = ticket.c_str();
    BucketConfig* share = manager.config.GetBucketConfigByID(shareID);
    // With the user's own account the publish must first fetch the account list, whose address
    // contains the login ticket. That puts the ticket into a request that can fail and be
    // reported.
    share->accountType.Set(BucketAccountOwnS3);
    share->bucketName.value = "cv2x0123456789abcdef0123456789abcdef-us/Photos";
    share->accessKey.value = "AK-MINE";
    testutil::TempDir home;
    DebugSinkSetIdentityForTesting(1000, home.Path().c_str());
    CollectingSink sink;
    // The sink lives on this function's stack and has to be taken out again before the test ends.
    SetDebugMonitorApp(&sink);
    const int previousLevel = velmorDebugLevel;
    velmorDebugLevel = 5;
    std::string local = LocalFile("a.txt", "a");
    std::string pages;

    // The account list fails (its query carries the ticket), then it succeeds and the share
    // fails, then everything succeeds.
    const std::string accounts = "/manageawsaccount.ashx?loginticket=" + ticket + "&request=get";
    const std::string goodAccounts =
        "{\"path\": " + JsonString(accounts) +
        ", \"body\": \"<Success><AwsAccounts><AwsAccount><Nickname>n</Nickname><AccessKey>AK-MINE</AccessKey>"
        "<HasSecretKey>1</HasSecretKey></AwsAccount></AwsAccounts></Success>\"}";
    fake.SetRoutes("[{\"path\": " + JsonString(accounts) + ", \"status\": 500, \"body\": \"no\"}]");
    // The text of all three answers is gathered so that the search at the end covers the failures
    // as well as the success.
    pages += Publish({local}).body;
    fake.SetRoutes("[" + goodAccounts + ", {\"path\": \"/backend/Shares.ashx\", \"status\": 500, \"body\": \"no\"}]");
    pages += Publish({local}).body;
    fake.SetRoutes("[" + goodAccounts + ", " + ShareRoute({"https://s.test/s"}) + "]");
    Answer done = Publish({local});
    pages += done.body;
    // Confirms that the last round really went through to the share, so the signing key's path was
    // exercised too.
    EXPECT_NE(std::string::npos, done.body.find(PublishedRow(local, "https://s.test/s")));

    velmorDebugLevel = previousLevel;
    SetDebugMonitorApp(nullptr);
    std::string output = sink.All() + testutil::ReadFile(static_cast<const char*>(GetDebugLogPath()));
    // Shows that output was in fact collected. Without this line the checks below would also pass
    // on an empty log.
    EXPECT_NE(std::string::npos, output.find("[Publish] Public: no, Copy: no, Local: " + local)) << output;
    // Both values are searched for in the log text, made of the sink's lines and the log file, and
    // in the pages.
    for (const std::string& secret : {ticket, std::string(kShareKey)}) {
        EXPECT_EQ(std::string::npos, output.find(secret)) << secret << "\n" << output;
        EXPECT_EQ(std::string::npos, pages.find(secret)) << secret << "\n" << pages;
    }
}
