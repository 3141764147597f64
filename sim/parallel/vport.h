/* Virtual parallel port with the remote's cable and a bit-level AT24Cxx EEPROM.
 * The data register drives the cable (bit 0 SDA through a wired-AND with the
 * EEPROM's SDA, bit 1 SCL, bit 2 interface enable, active low); status bit 7
 * reads SDA back inverted. Plain portable C++: no system calls, so the same
 * model serves the tests, the simulator library and a stand-in driver DLL. */
#ifndef QX5_VPORT_H
#define QX5_VPORT_H

#include <cstdint>
#include <string>
#include <vector>

/* Threads may call the model at once: each function holds the model's lock
 * for its own duration. What a function returns by reference or pointer
 * (config, counters, logs, wire, trace, memory) is the model's own and is
 * read or changed safely only while no other thread uses the port. */
namespace vport {

/* Fault knobs and geometry; may be changed between any two port accesses
 * through config(). */
struct Config {
    uint16_t base = 0x378;        // data register of the port the cable is on
    bool cable = true;            // false: port present, nothing plugged in
    bool interfaceFollows = true; // false: the interface holds the line low
    bool eeprom = true;           // false: cable without a memory behind it
    int size = 2048;              // 256, 512, 1024 or 2048 bytes
    bool nackWriteHeader = false;
    bool nackReadHeader = false;
    bool nackWordAddress = false;
    long nackDataByte = -1;    // this data byte (0-based since reset) is refused
    int busyPolls = 0;         // headers refused after each page; -1: for ever
    int stuckCell = -1;        // a cell that keeps its value when programmed
    bool grantRefused = false; // the port grant fails (like ioperm here)
    bool requireGrant = true;  // count accesses made without a grant
    bool driverOpen = true;    // answer of a driver-open test
};

struct Counters {
    unsigned long dataWrites = 0;    // writes of the cable port's data register
    unsigned long statusReads = 0;   // reads of the cable port's status register
    unsigned long otherAccesses = 0; // any other port access (other ports, registers)
    unsigned long strayBits = 0;     // data writes with any of bits 3-7 set
    unsigned long ungranted = 0;     // accesses to a port not granted at the time
    unsigned long racingWrites = 0;  // data writes moving SCL and SDA at once: on a
                                     // real cable the order of the edges is a race
};

/* Empties the memory to 0xFF, idles the EEPROM, clears counters, log, trace
 * and grants, and applies `config`. */
void reset(const Config& config);
Config& config();

uint8_t vportIn(uint16_t port);
void vportOut(uint16_t port, uint8_t value);

const Counters& counters();
void clearCounters();
/* Total port accesses of any kind since the last clear. */
unsigned long accesses();
/* Ports in the order of their first access since the last clear. */
const std::vector<uint16_t>& firstTouch();
/* The cable port's register accesses in order since the last clear: each
 * data write as its value in hex ("3"), each status read as "." ("2....0"). */
const std::string& accessLog();
/* Last value written to the cable port's data register. */
uint8_t dataRegister();

/* The memory image (config().size bytes). */
uint8_t* memory();
int memorySize();
void load(int address, const void* bytes, int count);
/* A plausible remote image: header, signature at 2-9, key tables. */
void loadDemoImage(const char* signature);

/* Port grant as the operating system would give it. */
bool grant(uint16_t from, int count, bool on);
bool granted(uint16_t port);
bool anyGranted();

/* Wire transcript as the EEPROM saw it, one token per event, blank-separated:
 * "E"/"D" interface enabled/disabled, "S" start, "P" stop, ">A0+" a byte from
 * the host acknowledged (">A0-" refused), "<12+" a byte to the host that the
 * host acknowledged ("<12-" not), and whatever note() adds (e.g. "W10"). */
const std::string& wire();
void clearWire();
void note(const std::string& token);

/* Texts of a debug trace, one entry per text, for back ends that keep one:
 * the newest 8192 to 16384 of them (the older half is dropped when the trace
 * is full), so a host that runs for hours keeps a bounded trace. */
std::vector<std::string>& trace();
/* Appends one text to the trace, safe while other threads use the model. */
void addTrace(const std::string& text);

/* Reads "key=value,..." (port=HEX size=N sig=16 HEX DIGITS image=demo|blank
 * cable=0 follows=0 eeprom=0 nackhead=w|r nackword=1 nackdata=N busy=N|forever
 * stuck=ADDR grant=0 driver=0) into `config`, the signature into `signature`
 * (8 bytes, empty when not given), and whether the demo image is wanted.
 * False, with `error` set, on an unknown key or a bad value. */
bool parse(const char* text, Config& config, std::string& signature, bool& demoImage,
           std::string& error);

} // namespace vport

#endif
