/* Configures the virtual port of the simulator build of the parallel
 * library from QX5SIM_PARALLEL when the library is loaded, e.g.
 * QX5SIM_PARALLEL="port=278,size=2048,image=demo". The variable belongs to
 * the simulator; the product libraries read none. One key is handled here
 * rather than by vport::parse: imagefile=PATH loads the EEPROM from the file
 * when it exists and writes it back as the library unloads, when it changed
 * or the file did not exist yet. */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim_files.h"
#include "vport.h"

namespace {

const char DEMO_SIGNATURE[] = "TSR-4A02";
const char IMAGE_FILE_KEY[] = "imagefile=";

/* Removes every imagefile=PATH item from `text`; returns the last path. */
std::string takeImageFile(std::string& text)
{
    std::string path, rest;
    size_t from = 0;
    while (from <= text.size()) {
        size_t comma = text.find(',', from);
        if (comma == std::string::npos)
            comma = text.size();
        std::string item = text.substr(from, comma - from);
        if (item.compare(0, std::strlen(IMAGE_FILE_KEY), IMAGE_FILE_KEY) == 0)
            path = item.substr(std::strlen(IMAGE_FILE_KEY));
        else if (!item.empty())
            rest += (rest.empty() ? "" : ",") + item;
        from = comma + 1;
    }
    text = rest;
    return path;
}

std::vector<uint8_t> readFile(const std::string& path)
{
    std::vector<uint8_t> bytes;
    FILE* in = std::fopen(path.c_str(), "rb");
    if (!in)
        return bytes;
    uint8_t chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(in);
    return bytes;
}

struct FromEnvironment {
    std::string imageFile;
    std::vector<uint8_t> loaded; // the memory as it was loaded, to see a change
    bool fileMissing = false;    // the file is made at unload whatever happened

    FromEnvironment()
    {
        vport::Config config;
        std::string signature, error;
        bool demo = true;
        const char* variable = std::getenv("QX5SIM_PARALLEL");
        std::string text = variable ? variable : "";
        imageFile = takeImageFile(text);
        if (variable != nullptr && !vport::parse(text.c_str(), config, signature, demo, error))
            refuse(error, config);
        vport::reset(config);
        std::vector<uint8_t> image;
        if (!imageFile.empty() && imageProblem(error, image))
            refuse(error, config);
        fileMissing = !imageFile.empty() && image.empty();
        if (!image.empty())
            vport::load(0, image.data(),
                        std::min<int>(static_cast<int>(image.size()), vport::memorySize()));
        else if (variable == nullptr || demo)
            vport::loadDemoImage(DEMO_SIGNATURE);
        if (!signature.empty())
            vport::load(2, signature.data(), static_cast<int>(signature.size()));
        loaded.assign(vport::memory(), vport::memory() + vport::memorySize());
    }

    // A refused configuration is reported (unless QX5SIM_ERRORS_TAKEN says the
    // program does so itself), also in QX5SIM_PARALLEL_ERROR for a program that
    // refuses to run on it; the port falls back to the defaults.
    void refuse(const std::string& why, vport::Config& config)
    {
        if (!std::getenv("QX5SIM_ERRORS_TAKEN"))
            std::fprintf(stderr, "QX5SIM_PARALLEL: %s\n", why.c_str());
        simfiles::setVariable("QX5SIM_PARALLEL_ERROR", why.c_str());
        config = vport::Config{};
        vport::reset(config);
        imageFile.clear();
    }

    // The image file must be a file of the memory's size, or be missing from
    // a folder where it can be made.
    bool imageProblem(std::string& why, std::vector<uint8_t>& image)
    {
        const simfiles::Kind kind = simfiles::kindOf(imageFile);
        if (kind == simfiles::Kind::Missing) {
            const std::string folder = simfiles::folderOf(imageFile);
            if (simfiles::folderWritable(folder))
                return false;
            why = "imagefile " + imageFile + ": no folder to keep it in (" + folder + ")";
            return true;
        }
        if (kind != simfiles::Kind::Regular) {
            why = "imagefile " + imageFile + " is not a file";
            return true;
        }
        image = readFile(imageFile);
        if (image.size() == static_cast<size_t>(vport::memorySize()))
            return false;
        why = "imagefile " + imageFile + " holds " + std::to_string(image.size()) +
              " bytes, the EEPROM " + std::to_string(vport::memorySize());
        image.clear();
        return true;
    }

    ~FromEnvironment()
    {
        const uint8_t* now = vport::memory();
        if (imageFile.empty() || (!fileMissing && std::equal(loaded.begin(), loaded.end(), now)))
            return;
        std::string temporary = simfiles::temporaryBeside(imageFile);
        FILE* out = std::fopen(temporary.c_str(), "wb");
        if (!out)
            return;
        bool ok = std::fwrite(now, 1, loaded.size(), out) == loaded.size();
        if (!(std::fclose(out) == 0 && ok && simfiles::replaceFile(temporary, imageFile)))
            std::remove(temporary.c_str());
    }
} fromEnvironment;

} // namespace
