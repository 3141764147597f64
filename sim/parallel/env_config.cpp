/* Configures the virtual port of the simulator build of the parallel
 * library from QX5SIM_PARALLEL when the library is loaded, e.g.
 * QX5SIM_PARALLEL="port=278,size=2048,image=demo". The variable belongs to
 * the simulator; the product libraries read none. */
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vport.h"

namespace {

const char DEMO_SIGNATURE[] = "TSR-4A02";

struct FromEnvironment {
    FromEnvironment()
    {
        vport::Config config;
        std::string signature, error;
        bool demo = true;
        const char* text = std::getenv("QX5SIM_PARALLEL");
        if (text != nullptr && !vport::parse(text, config, signature, demo, error)) {
            std::fprintf(stderr, "QX5SIM_PARALLEL: %s\n", error.c_str());
            config = vport::Config{};
        }
        vport::reset(config);
        if (text == nullptr || demo)
            vport::loadDemoImage(DEMO_SIGNATURE);
        if (!signature.empty())
            vport::load(2, signature.data(), static_cast<int>(signature.size()));
    }
} fromEnvironment;

} // namespace
