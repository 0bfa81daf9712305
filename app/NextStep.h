#pragma once
// The line that follows a failure's own message: what was being done, where (the path or URL),
// the system's reason and, where one exists, the command that fixes it. The failure's own line
// stays as it is; these lines only add to it, on the error channel.

#include <cstdint>
#include <string>

// The store folder (or a device's folder in it) could not be created.
std::string NextStep_StoreFolder(const std::string& path, int error);

// A BIRD file the update was to install could not be read. For a stored build (`serial` and
// `build` non-zero) the next step is the download that fetches it; `path` is looked at again to
// name the reason ("No such file or directory", or that it is no readable BIRD file).
std::string NextStep_UnreadableBuild(const std::string& path, uint32_t serial, uint32_t build);

// The folder of `serial` in the store at `storePath`, and the path of `build` in it.
std::string NextStep_DeviceFolder(const std::string& storePath, uint32_t serial);
std::string NextStep_StoredBuildPath(const std::string& storePath, uint32_t serial,
                                     uint32_t build);

// A module (directly, or behind the router `routerSerial` when that is not 0) did not answer.
std::string NextStep_Unreachable(uint32_t serial, uint32_t routerSerial);

// A discovery named a module with -d and found none with that serial number.
std::string NextStep_NotDiscovered(uint32_t serial);

// The update server at `url` was not reached or did not answer as it should; `reason` says why.
std::string NextStep_Server(const std::string& url, const std::string& reason);

// The update chose among the stored builds because the server could not be asked for the
// newest one.
std::string NextStep_ServerFallback(const std::string& url, const std::string& reason);

// The update found no recorded download or transfer to install.
std::string NextStep_NoStoredBuild(const std::string& storePath, uint32_t serial);
