/* What the simulator build's configuration needs of the system it runs on:
 * the image file's folder and kind, the variable that reports a refusal,
 * and replacing the image with a new file. One file per system implements
 * it (sim_files_posix.cpp, sim_files_windows.cpp). */
#ifndef QX5_SIM_FILES_H
#define QX5_SIM_FILES_H

#include <string>

namespace simfiles {

enum class Kind { Missing, Regular, Other };
Kind kindOf(const std::string& path);

/* The folder `path` lies in, ending with its separator ("." when it
 * names none). */
std::string folderOf(const std::string& path);
/* A new file can be made in `folder` (a folder of folderOf). */
bool folderWritable(const std::string& folder);

/* Sets the process's environment variable `name` to `value`, where child
 * processes see it too. */
void setVariable(const char* name, const char* value);
/* A name beside `path` that no other process uses at once. */
std::string temporaryBeside(const std::string& path);
/* Puts the file `from` in place of `to`, replacing it when it exists. */
bool replaceFile(const std::string& from, const std::string& to);

} // namespace simfiles

#endif
