// The credential store on the Secret Service (libsecret). One secret per service and user name,
// kept in the default collection. There is no plaintext fallback: when no service answers, every
// call fails with the service's own description.

#include "platform/secrets.hpp"

#include <libsecret/secret.h>

#include <memory>
#include <mutex>

#include "platform/desktop_rules.hpp"
#include "platform/linux/gerror.hpp"

namespace velk::platform::secrets {
namespace {

const SecretSchema* schema() {
    static const SecretSchema value = {
        "com.quorral.velk-orrin.Credential",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &value;
}

struct Connection {
    std::mutex mutex;
    std::optional<Status> outcome;     // the one set-up's result, kept for the life of the process
    SecretService* service = nullptr;  // owned for the life of the process once set up
};

Connection& connection() {
    static Connection value;
    return value;
}

Result<SecretService*> service() {
    auto& c = connection();
    std::lock_guard lock(c.mutex);
    if (!c.outcome) {
        GError* error = nullptr;
        c.service = secret_service_get_sync(
            static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION | SECRET_SERVICE_LOAD_COLLECTIONS),
            nullptr, &error);
        if (c.service) {
            c.outcome = Status{};
        } else {
            c.outcome = fail("cannot reach the Secret Service: " +
                             linux_desktop::take_error(error, "no answer on the session bus"));
        }
    }
    if (!*c.outcome) return fail(c.outcome->error());
    return c.service;
}

using Attributes = std::unique_ptr<GHashTable, decltype(&g_hash_table_unref)>;

Attributes attributes(const std::string& service, const std::string& user) {
    Attributes table(g_hash_table_new(g_str_hash, g_str_equal), &g_hash_table_unref);
    // The table borrows the strings; the callers keep them alive for the call.
    g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>("user"), const_cast<char*>(user.c_str()));
    return table;
}

}  // namespace

Status setup() {
    auto connected = service();
    if (!connected) return fail(connected.error());
    return {};
}

Result<std::optional<std::string>> read(std::string_view service_name, std::string_view user_name) {
    auto svc = service();
    if (!svc) return fail(svc.error());
    const std::string service_text(service_name), user_text(user_name);
    auto attrs = attributes(service_text, user_text);
    GError* error = nullptr;
    SecretValue* value = secret_service_lookup_sync(*svc, schema(), attrs.get(), nullptr, &error);
    if (error) return fail(linux_desktop::take_error(error, "lookup failed"));
    if (!value) return std::optional<std::string>{};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string secret(bytes, length);
    secret_value_unref(value);
    return std::optional<std::string>{std::move(secret)};
}

Status write(std::string_view service_name, std::string_view user_name, std::string_view label,
             std::string_view secret) {
    if (auto fits = desktop::check_secret_size(secret); !fits) return fits;
    auto svc = service();
    if (!svc) return fail(svc.error());
    const std::string service_text(service_name), user_text(user_name);
    // The entry's name in a keyring viewer: the user name, a dot and the service name.
    const std::string label_text = label.empty() ? user_text + "." + service_text : std::string(label);
    auto attrs = attributes(service_text, user_text);
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* error = nullptr;
    const gboolean stored = secret_service_store_sync(*svc, schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                                      label_text.c_str(), value, nullptr, &error);
    secret_value_unref(value);
    if (!stored) return fail(linux_desktop::take_error(error, "the Secret Service refused the write"));
    return {};
}

Status remove(std::string_view service_name, std::string_view user_name) {
    auto svc = service();
    if (!svc) return fail(svc.error());
    const std::string service_text(service_name), user_text(user_name);
    auto attrs = attributes(service_text, user_text);
    GError* error = nullptr;
    // False without an error means there was nothing to delete, which is not a failure.
    secret_service_clear_sync(*svc, schema(), attrs.get(), nullptr, &error);
    if (error) return fail(linux_desktop::take_error(error, "delete failed"));
    return {};
}

}  // namespace velk::platform::secrets
