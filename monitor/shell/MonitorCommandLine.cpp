// MonitorCommandLine: the parse of the monitor's switches (MonitorCommandLine.h).
#include "MonitorCommandLine.h"

#include <cstdlib>

// Walks the arguments once from left to right and stores what it finds in the struct, whose fields
// keep their earlier values for switches that do not appear. Parse stops at the first argument
// that ends the monitor, with the text in errorText; fields set before that stay set. A repeated
// switch replaces its earlier value, except that backup names accumulate.
std::string MonitorCommandLine::UsageText(const std::string& programPath)
{
    return "Usage: " + programPath +
           " [switches]\n"
           " --standalone\n"
           " --service\n"
           " --servicePort=<n>\n"
           " --startbackup <job name or GUID>\n"
           " --startbackups\n"
           " --exitdelay <minutes>\n"
           " --exit\n";
}

bool MonitorCommandLine::Parse(const std::vector<std::string>& args)
{
    static const std::string kPortSwitch = "--servicePort=";
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& argument = args[i];
        if (argument == "-h" || argument == "--help") {
            errorText = UsageText(args.empty() ? std::string() : args[0]);
            return false;
        } else if (argument == "--standalone") {
            runMode = 3;
        } else if (argument == "--service") {
            errorText = "--service flag mishandled\n";
            return false;
        } else if (argument.compare(0, kPortSwitch.size(), kPortSwitch) == 0) {
            // The value sits in the same argument, right after the prefix, so no further argument
            // is consumed.
            servicePort = static_cast<int>(strtol(argument.c_str() + kPortSwitch.size(), nullptr, 10));
        } else if (argument == "-bypassinstancecheck") {
            // Accepted: the monitor never refuses to start beside another one.
        } else if (argument == "--startbackups") {
            startAllBackups = true;
        } else if (argument == "--startbackup") {
            if (i + 1 >= args.size()) {
                errorText = "--startbackup must be followed by one and only one backup name.\n";
                return false;
            }
            // The next argument is taken as it is, even when it looks like a switch, and the
            // increment keeps the loop from reading it again.
            startBackupNames.push_back(args[++i]);
        } else if (argument == "--exitdelay") {
            // A missing value and text without a leading number both give 0, so one test refuses
            // them together with a literal 0.
            long minutes = i + 1 < args.size() ? strtol(args[i + 1].c_str(), nullptr, 10) : 0;
            if (minutes == 0) {
                errorText = "--exitdelay must be followed by a non-zero integer\n";
                return false;
            }
            exitDelayMinutes = static_cast<int>(minutes);
            ++i;
        } else if (argument == "--exit") {
            exitDelayMinutes = 1;
        } else if (argument == "--test") {
            runMode = 5;
        }
    }
    return true;
}
