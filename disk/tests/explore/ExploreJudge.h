// The judge of one explored schedule: after the clients' steps, any held change lands, every
// client runs its passes past the late-landing window and past the hour that removed content
// waits for the look over every pointer, then a fresh client lists everything
// from the root, reads every file, and runs the consistency check. What it must find:
//
//   - a file whose write was reported failed may stand (its request landed) at a name it may
//     have, or be gone;
//   - every file whose write was acknowledged (the scenario's first tree, or a write step that
//     was done) and that no user deleted afterwards reads whole at exactly one name it may
//     have (its own, or one a move of any client could give it), or under "/lost and found";
//     a file whose write another acknowledged write of one of its names did not precede (two
//     writes or saves that overlapped, or a later one) may be gone, as long as that other
//     file stands;
//   - nothing a user deleted (a file a done delete's client saw) stands again;
//   - a move reported done is not undone: the files the mover saw are not at their old names;
//   - the consistency check finds nothing to repair (every folder reaches the root, none holds
//     itself, no content object is left that no pointer names), and the passes fail nothing.
//
// Files are known by their content: every write of a scenario writes a text of its own, and
// tags the file with it, which is what a client's view shows of it without reading it.
#pragma once

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ExploredDiskClients.h"

namespace explore {

// What the fresh client found: each content with the names it stands at; what could not be
// listed or read; the check's errors.
struct FinalPicture {
    std::map<std::string, std::vector<std::string>> namesOf;
    std::vector<std::string> problems;
    int checkErrors = 0;
};

inline bool IsUnder(const std::string& path, const std::string& folder)
{
    return path == folder || path.compare(0, folder.size() + 1, folder + "/") == 0;
}

// Lands what is held, runs the passes, and looks with a fresh client over the store.
inline FinalPicture SettleAndLook(Gate& gate, ExploredDiskClients& clients, disktest::SettableClock& clock)
{
    FinalPicture picture;
    if (std::function<void()> held = gate.TakeHeldChange()) {
        held();
    }
    for (int pass = 0; pass < 2; ++pass) {
        clock.Advance(disktest::kPastTheUnnamedContentLook);
        for (size_t i = 0; i < clients.Count(); ++i) {
            DrawsOn draws(clients.DrawsOf(i));
            try {
                clients.Client(i).FinishPendingReplaces();
            } catch (const CVException& e) {
                picture.problems.push_back("client " + std::to_string(i + 1) +
                                           "'s pass failed: " + e.errorDetails.GetString());
            }
        }
    }
    DrawStream freshDraws(kJudgeSeed);
    DrawsOn draws(freshDraws);
    testutil::TempDir folder{disktest::ScratchBase()};
    AdvTestDisk fresh(&clients.store);
    disktest::SetUpClient(fresh, folder.Path());
    std::map<std::string, std::string> names;
    std::string failure;
    disktest::CollectNames(fresh, "", names, failure);
    if (!failure.empty()) {
        picture.problems.push_back(failure);
    }
    for (const auto& name : names) {
        if (name.second == "/") {
            continue;
        }
        if (name.second == "unreadable") {
            picture.problems.push_back(name.first + " cannot be read");
            continue;
        }
        picture.namesOf[name.second].push_back(name.first);
    }
    int fixed = 0, files = 0, directories = 0;
    try {
        fresh.RunConsistencyCheck(picture.checkErrors, fixed, files, directories);
    } catch (const CVException& e) {
        picture.problems.push_back(std::string("the check failed: ") + e.errorDetails.GetString());
    }
    return picture;
}

// What is wrong with the picture after the clients' steps; empty when nothing.
inline std::string Judge(const std::map<std::string, std::string>& firstTree,
                         const std::vector<ExploredClient>& clients, const FinalPicture& picture)
{
    struct Content {
        std::string text;
        std::string path;
        int began = 0;
        int ended = 0;
        std::set<std::string> names;
        // Acknowledged: it must stand. A write reported failed may stand all the same (its
        // request landed), at a name of its own.
        bool required = true;
    };
    std::vector<Content> contents;
    for (const auto& file : firstTree) {
        contents.push_back({file.second, file.first, 0, 0, {}, true});
    }
    std::vector<std::pair<std::string, std::string>> moves;
    for (size_t c = 0; c < clients.size(); ++c) {
        const ExploredClient& client = clients[c];
        for (size_t s = 0; s < client.steps.size(); ++s) {
            const Step& step = client.steps[s];
            if (step.kind == Step::Kind::Move || step.kind == Step::Kind::MoveAtDisk) {
                // Done or not: a move reported failed may have landed.
                moves.push_back({step.path, step.destination});
            }
            if (step.kind == Step::Kind::Write) {
                // A save is done when its rename is.
                int ended = client.outcomes[s].ended;
                for (size_t later = s + 1; later < client.steps.size(); ++later) {
                    if (client.steps[later].kind == Step::Kind::Move && client.steps[later].path == step.path) {
                        ended = client.outcomes[later].ended;
                    }
                }
                contents.push_back(
                    {step.content, step.path, client.outcomes[s].began, ended, {}, client.outcomes[s].done});
            }
        }
    }
    // Every name a move of any client, in any order, could give a content. Folders moved into
    // each other give names without end: a name deeper than any a scenario reaches is left
    // out.
    const auto tooDeep = [](const std::string& name) { return std::count(name.begin(), name.end(), '/') > 6; };
    for (Content& content : contents) {
        content.names.insert(content.path);
        for (bool grew = true; grew;) {
            grew = false;
            for (const auto& move : moves) {
                for (const std::string& name : std::set<std::string>(content.names)) {
                    if (IsUnder(name, move.first) && !tooDeep(name)) {
                        grew = content.names.insert(move.second + name.substr(move.first.size())).second || grew;
                    }
                }
            }
        }
    }
    std::set<std::string> deleted;
    std::set<std::string> perhapsDeleted;
    for (const ExploredClient& client : clients) {
        for (size_t s = 0; s < client.steps.size(); ++s) {
            const Step::Kind kind = client.steps[s].kind;
            if (kind == Step::Kind::DeleteFile || kind == Step::Kind::Rmdir || kind == Step::Kind::RemoveTree) {
                (client.outcomes[s].done ? deleted : perhapsDeleted)
                    .insert(client.outcomes[s].seen.begin(), client.outcomes[s].seen.end());
            }
        }
    }
    auto stands = [&](const std::string& text) { return picture.namesOf.count(text) != 0; };

    std::ostringstream wrong;
    for (const std::string& problem : picture.problems) {
        wrong << "  " << problem << "\n";
    }
    if (picture.checkErrors != 0) {
        wrong << "  the consistency check found " << picture.checkErrors << " error(s)\n";
    }
    std::set<std::string> known;
    for (const Content& content : contents) {
        known.insert(content.text);
        auto found = picture.namesOf.find(content.text);
        if (deleted.count(content.text) != 0) {
            if (found != picture.namesOf.end()) {
                wrong << "  \"" << content.text << "\", deleted by a user, stands again at " << found->second[0]
                      << "\n";
            }
            continue;
        }
        if (found == picture.namesOf.end()) {
            if (!content.required || perhapsDeleted.count(content.text) != 0) {
                continue;
            }
            bool replaced = false;
            for (const Content& other : contents) {
                bool shared = false;
                for (const std::string& name : other.names) {
                    shared = shared || content.names.count(name) != 0;
                }
                if (&other != &content && other.required && shared && other.ended >= content.began &&
                    stands(other.text)) {
                    replaced = true;
                }
            }
            if (!replaced) {
                wrong << "  \"" << content.text << "\" (written at " << content.path << ") is on no name\n";
            }
            continue;
        }
        if (found->second.size() > 1) {
            wrong << "  \"" << content.text << "\" stands at " << found->second.size() << " names: " << found->second[0]
                  << ", " << found->second[1] << "\n";
        }
        for (const std::string& name : found->second) {
            if (content.names.count(name) == 0 && !IsUnder(name, CorvaneAdv::kLostAndFoundPath)) {
                wrong << "  \"" << content.text << "\" stands at " << name << ", no name of its own\n";
            }
        }
    }
    for (const auto& standing : picture.namesOf) {
        if (known.count(standing.first) == 0 && deleted.count(standing.first) == 0 &&
            perhapsDeleted.count(standing.first) == 0) {
            wrong << "  " << standing.second[0] << " holds \"" << standing.first << "\", which nobody wrote whole\n";
        }
    }
    // A done move's files are not at their old names, unless a move took them back there.
    for (const ExploredClient& client : clients) {
        for (size_t s = 0; s < client.steps.size(); ++s) {
            const Step& step = client.steps[s];
            if ((step.kind != Step::Kind::Move && step.kind != Step::Kind::MoveAtDisk) || !client.outcomes[s].done) {
                continue;
            }
            bool movedBack = false;
            for (const auto& move : moves) {
                movedBack = movedBack || IsUnder(step.path, move.second);
            }
            if (movedBack) {
                continue;
            }
            for (const std::string& text : client.outcomes[s].seen) {
                auto found = picture.namesOf.find(text);
                if (found == picture.namesOf.end()) {
                    continue;
                }
                for (const std::string& name : found->second) {
                    if (IsUnder(name, step.path)) {
                        wrong << "  the move of " << step.path << " to " << step.destination << " was done, and \""
                              << text << "\" is back at " << name << "\n";
                    }
                }
            }
        }
    }
    return wrong.str();
}

// What the clients' steps came to, for a failure's message.
inline std::string DescribeSteps(const std::vector<ExploredClient>& clients)
{
    static const char* const kinds[] = {"write", "move", "move (disk retry)", "delete", "rmdir", "rm -r", "mkdir", "chmod"};
    std::ostringstream text;
    for (size_t c = 0; c < clients.size(); ++c) {
        for (size_t s = 0; s < clients[c].steps.size(); ++s) {
            const Step& step = clients[c].steps[s];
            const StepOutcome& outcome = clients[c].outcomes[s];
            text << "  client " << c + 1 << ": " << kinds[static_cast<int>(step.kind)] << " " << step.path;
            if (!step.destination.empty()) {
                text << " -> " << step.destination;
            }
            text << (outcome.done ? " done" : " failed");
            if (!outcome.failure.empty()) {
                text << " (" << outcome.failure << ")";
            }
            text << " [requests " << outcome.began << ".." << outcome.ended << "]\n";
        }
    }
    return text.str();
}

}  // namespace explore
