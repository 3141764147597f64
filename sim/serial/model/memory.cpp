// The memory model shared by both remote kinds, and a remote's memory as its
// configuration sets it up.
#include "remote_model.h"

#include <algorithm>

namespace vserial {

namespace {

// The cast keeps the low eight bits, so offset 7 gives 7 * 37 + 11 = 270, stored as 14. As 37 is
// odd, 256 consecutive offsets give 256 different values.
uint8_t patternByte(uint32_t offset)
{
    return static_cast<uint8_t>(offset * 37u + 11u);
}

uint32_t roundUp(uint32_t value, uint32_t unit)
{
    // A unit of 0 or 1 returns the value unchanged, which also avoids dividing by zero. 1000 with
    // unit 128 becomes 1127 / 128 * 128 = 1024.
    return unit <= 1 ? value : (value + unit - 1) / unit * unit;
}

} // namespace

bool RemoteHost::inMemory(uint64_t address, uint64_t count) const
{
    // The sum is 64-bit, so a 32-bit address plus its count cannot wrap. The bound is the storage,
    // so padding beyond the reported size counts as inside.
    return address >= memStart_ &&
           address + count <= static_cast<uint64_t>(memStart_) + storage_.size();
}

void RemoteHost::program(uint32_t address, const uint8_t* bytes, size_t count)
{
    // The range is not checked here; callers ask inMemory() first.
    uint8_t* cell = &storage_[address - memStart_];
    imageDirty_ = true;
    // In flash, writing 0x3C over 0xF0 leaves 0x30.
    for (size_t k = 0; k < count; ++k)
        cell[k] = flash_ ? (cell[k] & bytes[k]) : bytes[k];
}

void RemoteHost::erasePage(uint32_t pageAddress)
{
    if (!flash_)
        return;
    // Pages are counted from memStart_, not from address 0: with memStart_ 0x100 and 0x80-byte
    // pages, 0x1C5 belongs to the page at 0x180.
    uint32_t first = pageAddress - (pageAddress - memStart_) % pageSize_;
    if (!inMemory(first, pageSize_))
        return;
    std::fill_n(&storage_[first - memStart_], pageSize_, 0xFF);
    imageDirty_ = true;
}

void RemoteHost::setUpRemote()
{
    const DeviceConfig& c = config_;
    if (c.kind == Kind::Packet || c.kind == Kind::Command) {
        memStart_ = c.memStart;
        // At least 1, because the erase code takes remainders by it.
        pageSize_ = std::max<uint32_t>(1, c.pageSize);
        flash_ = c.memory == MemoryKind::Flash;
        storage_.assign(roundUp(c.memSize, pageSize_), 0xFF);
        if (!c.image.empty()) {
            std::copy_n(c.image.begin(), std::min(c.image.size(), storage_.size()),
                        storage_.begin());
        } else {
            for (uint32_t k = 0; k < c.memSize; ++k)
                storage_[k] = patternByte(k);
            if (c.kind == Kind::Command) {
                // What the host reads as the signature: 0x12 0xED, then 8 characters.
                const char text[] = "VIRTUAL";
                storage_[0] = 0x12;
                storage_[1] = 0xED;
                std::copy_n(text, 7, storage_.begin() + 2);
                storage_[9] = static_cast<uint8_t>(c.identity);
            } else if (c.layout == Layout::LengthPrefixed && c.sizeMarker) {
                std::vector<uint8_t> block(6, 0);
                for (int k = 0; k < 4; ++k)
                    block[2 + k] = static_cast<uint8_t>(c.memSize >> (24 - 8 * k));
                std::copy(block.begin(), block.end(), storage_.begin());
            }
        }
        // This comes last because the remotes' constructors read memStart_, and the packet remote
        // may write its information block into storage_.
        remote_ = c.kind == Kind::Packet ? makePacketRemote(*this) : makeCommandRemote(*this);
    }
}

} // namespace vserial
