// Small fixtures of the settings tests: saving one item into a bare document and loading one
// from a text, a recording debug sink for the warnings the settings report, and a scratch
// folder that stands in for the application and system data folders.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "../../foundation/tests/FoundationTestUtil.h"
#include "CVConfiguration.h"
#include "CVConfigurationBaseTypes.h"
#include "VelmorXML.h"

namespace settingstest {

const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>";

// What an item writes into a parent element "r": the text between "<r>" and the final
// "\n</r>", so every expected form starts with the line break before the item's start tag.
inline std::string SaveItem(ConfigItem& item, const char* key = nullptr)
{
    VXMLDoc document;
    VXMLElement* root = document.AddElement(nullptr, "r", nullptr, nullptr);
    item.SaveToXML(root, key);
    std::string text(document.Encode().GetString());
    std::string head = std::string(kDeclaration) + "\n<r>";
    std::string tail = "\n</r>";
    if (text.compare(0, head.size(), head) != 0 || text.size() < head.size() + tail.size() ||
        text.compare(text.size() - tail.size(), tail.size(), tail) != 0) {
        ADD_FAILURE() << "unexpected document: " << text;
        return text;
    }
    return text.substr(head.size(), text.size() - head.size() - tail.size());
}

// Loads an item from "<r>" + body + "</r>".
inline void LoadItem(ConfigItem& item, const std::string& body, const char* key = nullptr, int flags = 0)
{
    VXMLDoc document;
    std::string text = "<r>" + body + "</r>";
    ASSERT_EQ(1, document.ParseDocument(text.c_str(), false)) << document.GetErrorString();
    item.LoadFromXML(document.GetRootElement(), key, flags);
}

// Records the debug lines and exception reports made while it lives, with the debug sink put
// back as at start and the system log kept in memory.
class RecordedDebugOutput {
public:
    RecordedDebugOutput() { SetDebugMonitorApp(&sink); }
    ~RecordedDebugOutput() { SetDebugMonitorApp(nullptr); }
    RecordedDebugOutput(const RecordedDebugOutput&) = delete;
    RecordedDebugOutput& operator=(const RecordedDebugOutput&) = delete;

    testutil::CleanDebugSink clean;
    testutil::RecordingSysLog sysLog;
    testutil::RecordingEventSink sink;
};

// For the whole test run the system data and cache folders lie in a temporary folder, so that
// no test creates or writes anything below /etc or /var (the tests run as root).
class DataFoldersEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        m_Root.reset(new testutil::TempDir);
        std::string system = *m_Root / "etc";
        std::string cache = *m_Root / "cache";
        mkdir(system.c_str(), 0700);
        mkdir(cache.c_str(), 0700);
        CVConfiguration::SetSystemDataDirectoryForTesting((system + "/").c_str());
        CVConfiguration::SetCacheDirectoryForTesting((cache + "/").c_str());
    }
    void TearDown() override
    {
        CVConfiguration::SetSystemDataDirectoryForTesting(nullptr);
        CVConfiguration::SetCacheDirectoryForTesting(nullptr);
        m_Root.reset();
    }

private:
    std::unique_ptr<testutil::TempDir> m_Root;
};

inline ::testing::Environment* const dataFoldersEnvironment =
    ::testing::AddGlobalTestEnvironment(new DataFoldersEnvironment);

// A scratch folder that is the working (application) folder and the system data folder while
// the object lives.
class ScratchFolders {
public:
    ScratchFolders()
    {
        char previous[4096];
        m_Previous = getcwd(previous, sizeof(previous)) != nullptr ? previous : "/";
        m_Application = m_Root / "app";
        m_System = m_Root / "etc";
        mkdir(m_Application.c_str(), 0700);
        mkdir(m_System.c_str(), 0700);
        EXPECT_EQ(0, chdir(m_Application.c_str()));
        m_PreviousSystem = CVConfiguration::SetSystemDataDirectoryForTesting((m_System + "/").c_str()).GetString();
    }
    ~ScratchFolders()
    {
        CVConfiguration::SetSystemDataDirectoryForTesting(m_PreviousSystem.c_str());
        EXPECT_EQ(0, chdir(m_Previous.c_str()));
    }
    ScratchFolders(const ScratchFolders&) = delete;
    ScratchFolders& operator=(const ScratchFolders&) = delete;

    std::string App(const std::string& name) const { return m_Application + "/" + name; }
    std::string System(const std::string& name) const { return m_System + "/" + name; }

private:
    testutil::TempDir m_Root;
    std::string m_Previous;
    std::string m_PreviousSystem;
    std::string m_Application;
    std::string m_System;
};

}  // namespace settingstest
