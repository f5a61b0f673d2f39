#include "shell/DesktopLauncher.h"

#include "shell/GioOwned.h"

#include <gio/gio.h>

namespace densora::shell {

namespace {

GPtr<GAppInfo> FindApp(const std::string& appId)
{
    GPtr<GAppInfo> found;
    GList* all = g_app_info_get_all();
    for (GList* node = all; node && !found; node = node->next) {
        auto* app = static_cast<GAppInfo*>(node->data);
        const char* id = g_app_info_get_id(app);
        if (id && appId == id)
            found.reset(G_APP_INFO(g_object_ref(app)));
    }
    g_list_free_full(all, g_object_unref);
    return found;
}

class GioLauncher final : public DesktopLauncher {
public:
    bool OpenDefault(const std::string& uri, std::string& why) override
    {
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
            why = TakeMessage(error);
            return false;
        }
        return true;
    }

    bool LaunchApp(const std::string& appId, const std::vector<std::string>& uris, std::string& why) override
    {
        GPtr<GAppInfo> app = FindApp(appId);
        if (!app) {
            why = "No application " + appId;
            return false;
        }
        GList* list = nullptr;
        for (const std::string& uri : uris)
            list = g_list_append(list, const_cast<char*>(uri.c_str()));
        GError* error = nullptr;
        const bool ok = g_app_info_launch_uris(app.get(), list, nullptr, &error);
        g_list_free(list);
        if (!ok)
            why = TakeMessage(error);
        return ok;
    }

    bool StartProcess(const std::string& program, const std::vector<std::string>& argv, std::string& why) override
    {
        // The program itself, then its argv as it will see it; no shell, so
        // no argument is ever split or expanded.
        std::vector<char*> args;
        args.reserve(argv.size() + 2);
        args.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        // Without DO_NOT_REAP_CHILD GLib starts it through an intermediate
        // child, so it never lingers as a zombie of this process.
        GError* error = nullptr;
        if (!g_spawn_async(nullptr, args.data(), nullptr, G_SPAWN_FILE_AND_ARGV_ZERO, nullptr, nullptr, nullptr,
                           &error)) {
            why = TakeMessage(error);
            return false;
        }
        return true;
    }
};

} // namespace

std::shared_ptr<DesktopLauncher> MakeDesktopLauncher()
{
    return std::make_shared<GioLauncher>();
}

} // namespace densora::shell
