// MakerServiceFake: the shared fake of the maker's services (tests/support/FakeService.h) run
// with cloud/tests/fakes/maker_fake.py, which adds a signing service that signs with a given
// secret and a push-notification service that checks signatures and numbers messages. It shares
// the certificate folder of every other fake of the process, so one test authority signs them all.
#pragma once

#include <string>

#include "FakeService.h"

#ifndef CORVANE_CLOUD_FAKES_DIR
#error "CORVANE_CLOUD_FAKES_DIR must name cloud/tests/fakes (cloud/CMakeLists.txt defines it)"
#endif

namespace cloud_test {

class MakerServiceFake : public corvane_test::FakeService {
public:
    explicit MakerServiceFake(const std::string& routes = "[]") : FakeService(MakeOptions(routes)) {}

private:
    static Options MakeOptions(const std::string& routes)
    {
        Options options;
        options.routes = routes;
        options.script = std::string(CORVANE_CLOUD_FAKES_DIR) + "/maker_fake.py";
        return options;
    }
};

}  // namespace cloud_test
