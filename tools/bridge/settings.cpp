// The bridge's options, checked and made its settings.
#include <algorithm>
#include <fstream>

#include "bridge/bridge.h"
#include "bridge/bridge_platform.h"
#include "bridge/protocol.h"

namespace {

// A namespace or machine: letters, digits and . _ -, so that it cannot
// reach outside its keys or act as a pattern in a SCAN.
bool is_plain_word(const std::string& word, std::size_t longest) {
    return !word.empty() && word.size() <= longest && std::all_of(word.begin(), word.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

bool server_of(const std::string& url, BridgeSettings& settings, std::string& fault) {
    const std::string scheme = "redis://";
    if (url.compare(0, 9, "rediss://") == 0) {
        fault = "TLS (rediss://) is not supported by this build: reach the server through a TLS tunnel";
        return false;
    }
    if (url.compare(0, scheme.size(), scheme) != 0) {
        fault = "--server must be redis://HOST[:PORT]";
        return false;
    }
    std::string rest = url.substr(scheme.size());
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (rest.find('@') != std::string::npos) {
        fault = "--server takes no user or password: use --user and --password-file";
        return false;
    }
    std::size_t colon = rest.rfind(':');
    settings.host = rest.substr(0, colon);
    if (colon != std::string::npos) {
        std::string port = rest.substr(colon + 1);
        unsigned long long number = 0;
        if (!count_of(port, number) || number == 0 || number > 65535) {
            fault = "--server's port must be a number from 1 to 65535";
            return false;
        }
        settings.port = static_cast<int>(number);
    }
    if (settings.host.size() > 2 && settings.host.front() == '[' && settings.host.back() == ']')
        settings.host = settings.host.substr(1, settings.host.size() - 2);
    if (settings.host.empty() || settings.host.find_first_of("/ ") != std::string::npos) {
        fault = "--server must name a host: redis://HOST[:PORT]";
        return false;
    }
    return true;
}

// HOST:PORT[,HOST:PORT...]: the seeds of a cluster.
bool seeds_of(const std::string& list, BridgeSettings& settings, std::string& fault) {
    std::size_t at = 0;
    for (;;) {
        std::size_t comma = list.find(',', at);
        NodeAddress seed;
        if (!node_address_of(list.substr(at, comma == std::string::npos ? std::string::npos : comma - at), seed) ||
            seed.host.find('/') != std::string::npos) {
            fault = "--cluster takes HOST:PORT[,HOST:PORT...], each port from 1 to 65535";
            return false;
        }
        if (settings.seeds.size() == most_nodes) {
            fault = "--cluster takes at most " + std::to_string(most_nodes) + " seed nodes";
            return false;
        }
        settings.seeds.push_back(seed);
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    settings.cluster = true;
    settings.host = settings.seeds[0].host;
    settings.port = settings.seeds[0].port;
    return true;
}

}  // namespace

bool settings_of(const BridgeOptions& options, BridgeSettings& settings, std::string& fault) {
    if (options.server != nullptr && options.cluster != nullptr) {
        fault = "--server and --cluster exclude one another";
        return false;
    }
    if (options.server == nullptr && options.cluster == nullptr) {
        fault = "--server or --cluster is needed";
        return false;
    }
    if (options.server != nullptr ? !server_of(options.server, settings, fault)
                                  : !seeds_of(options.cluster, settings, fault))
        return false;
    if (options.shares.empty()) {
        fault = "--share is needed: nothing is shared by default";
        return false;
    }
    for (const char* prefix : options.shares) {
        std::string text = prefix;
        if (text.empty() || text.size() > longest_name) {
            fault = "--share takes a prefix of 1 to " + std::to_string(longest_name) + " bytes";
            return false;
        }
        settings.prefixes.push_back(text);
    }
    if (options.name_space != nullptr) settings.name_space = options.name_space;
    const std::string plain_word = "1 to " + std::to_string(longest_word) + " letters, digits, '.', '_' or '-'";
    if (!is_plain_word(settings.name_space, longest_word)) {
        fault = "--namespace must be " + plain_word;
        return false;
    }
    settings.machine = options.machine != nullptr ? options.machine : host_name();
    if (!is_plain_word(settings.machine, longest_word)) {
        fault = options.machine != nullptr ? "--machine must be " + plain_word
                                           : "the host name is no machine id: give --machine";
        return false;
    }
    if (options.lease != nullptr) {
        unsigned long long seconds = 0;
        if (!count_of(options.lease, seconds) || seconds == 0 || seconds > longest_lease_seconds) {
            fault = "--lease must be a whole number of seconds from 1 to " + std::to_string(longest_lease_seconds);
            return false;
        }
        settings.lease.ms = static_cast<unsigned>(seconds * 1000);
    }
    if (options.most_held != nullptr) {
        unsigned long long count = 0;
        if (!count_of(options.most_held, count) || count == 0 || count > highest_most_held) {
            fault = "--most-held must be a whole number from 1 to " + std::to_string(highest_most_held);
            return false;
        }
        settings.most_held = static_cast<std::size_t>(count);
    }
    if (options.user != nullptr) {
        settings.user = options.user;
        if (settings.user.empty() || settings.user.find_first_of(" \r\n") != std::string::npos) {
            fault = "--user must be a name without spaces";
            return false;
        }
        if (options.password_file == nullptr) {
            fault = "--user needs --password-file";
            return false;
        }
    }
    if (options.password_file != nullptr) {
        // As ssh refuses a private key that others may read: a password
        // that others could read or replace is no secret of this user's.
        if (open_to_others(options.password_file)) {
            fault = std::string("the password file ") + options.password_file +
                    " may be read or written by other users: make it the owner's alone (chmod 600)";
            return false;
        }
        std::ifstream file(options.password_file, std::ios::binary);
        std::string password;
        if (!file || !std::getline(file, password)) {
            fault = std::string("the password file ") + options.password_file + " cannot be read";
            return false;
        }
        if (!password.empty() && password.back() == '\r') password.pop_back();
        if (password.empty()) {
            fault = std::string("the password file ") + options.password_file + " holds no password on its first line";
            return false;
        }
        settings.password = password;
        settings.logs_in = true;
    }
    return true;
}

