#pragma once

#include "core/supabase/supabase_client.h"
#include "data/services/local/app_cache_database.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <string>

namespace varnelo {

class Clock;
class HostPlatform;
class KeyValueStore;
class SessionSecretStore;
struct VarneloDataState;

// What the program knows before the first frame.
struct BootstrapContext {
    // The signed-in user's last local state; null when there is none.
    std::shared_ptr<const VarneloDataState> initialState;
    // The version, "+" and the build number; empty when they cannot be read.
    std::string releaseIdentity;
};

// What bootstrap works on: the app's process-wide stores, or a test's.
struct BootstrapEnvironment {
    Clock& clock;
    KeyValueStore& store;
    AppCacheDatabase database;
    // The backend; an incomplete configuration means the build has none.
    SupabaseClientConfig backend;
    // Where the backend session is kept; none: the OS credential store.
    std::function<std::unique_ptr<SessionSecretStore>()> sessionStore;
    // The release identity; a failure gives the empty identity.
    std::function<std::string()> readReleaseIdentity;
    // Runs on this thread while the stored payload is parsed and decoded on the database worker (the
    // entry point compiles the root view there); not at all when there is no stored payload.
    std::function<void()> whileRestoring = {};
};

// The version and build number compiled into this program, joined by "+".
std::string compiledReleaseIdentity();
// The version and build number the host reports for the installed program, joined by "+".
std::string hostReleaseIdentity(const HostPlatform& host);
// The backend configuration of the build settings (AppEnv): incomplete without URL or key.
SupabaseClientConfig backendConfigFromBuildSettings();
// The environment of the real program: the process-wide stores and the build settings.
BootstrapEnvironment appBootstrapEnvironment();

// Runs once before the first frame: the local store's start-up migrations, the release identity,
// the process-wide backend client (only with a complete configuration), and the signed-in user's
// last local payload turned into the start-up state. A failure of the identity or of the user's
// restore is logged and gives an empty identity or no start-up state; the app starts either way.
QCoro::Task<BootstrapContext> bootstrap(BootstrapEnvironment environment);

} // namespace varnelo
