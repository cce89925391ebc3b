// The bridge's options, checked and made its settings.
#include <algorithm>
#include <fstream>

#include "bridge/bridge.h"
#include "bridge/bridge_platform.h"
#include "bridge/protocol.h"
#include "bridge/sentinel.h"
#include "bridge/slot_map.h"

namespace {

// A namespace or machine: letters, digits and . _ -, so that it cannot
// reach outside its keys or act as a pattern in a SCAN.
bool is_plain_word(const std::string& word, std::size_t longest) {
    // The ranges are spelled out in ASCII, so the locale has no say in what counts as a letter.
    // The length is counted in bytes, and an empty word is refused before any character is looked
    // at.
    return !word.empty() && word.size() <= longest && std::all_of(word.begin(), word.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

// The host and port of --server; `tls` set for rediss://.
bool server_of(const std::string& url, BridgeSettings& settings, bool& tls, std::string& fault) {
    const std::string plain = "redis://", secure = "rediss://";
    tls = url.compare(0, secure.size(), secure) == 0;
    if (!tls && url.compare(0, plain.size(), plain) != 0) {
        fault = "--server must be redis://HOST[:PORT] or rediss://HOST[:PORT]";
        return false;
    }
    std::string rest = url.substr(tls ? secure.size() : plain.size());
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    // This has to come before the split at the colon: u:p@h would otherwise be cut into the host u
    // and the port p@h, and the user told of a bad port instead of the options to use.
    if (rest.find('@') != std::string::npos) {
        fault = "--server takes no user or password: use --user and --password-file";
        return false;
    }
    // The last colon is taken because an IPv6 address has colons of its own: [::1]:7000 splits
    // into [::1] and 7000, and the brackets come off further down. With no colon, substr(0, npos)
    // takes the whole text as the host and settings.port keeps the value it came with.
    std::size_t colon = rest.rfind(':');
    settings.host = rest.substr(0, colon);
    if (colon != std::string::npos) {
        std::string port = rest.substr(colon + 1);
        unsigned long long number = 0;
        // The range is checked on the wide number, before the cast to int could change it.
        if (!count_of(port, number) || number == 0 || number > 65535) {
            fault = "--server's port must be a number from 1 to 65535";
            return false;
        }
        settings.port = static_cast<int>(number);
    }
    if (settings.host.size() > 2 && settings.host.front() == '[' && settings.host.back() == ']')
        settings.host = settings.host.substr(1, settings.host.size() - 2);
    if (settings.host.empty() || settings.host.find_first_of("/ ") != std::string::npos) {
        fault = "--server must name a host: redis://HOST[:PORT] or rediss://HOST[:PORT]";
        return false;
    }
    return true;
}

// A user of an ACL: a name without spaces.
bool user_of(const char* given, const char* option, std::string& user, std::string& fault) {
    // The name is stored before it is checked, so after false `user` holds the refused text.
    // `option` only serves the message, which lets --user and --sentinel-user share this check.
    user = given;
    if (!user.empty() && user.find_first_of(" \r\n") == std::string::npos) return true;
    fault = std::string(option) + " must be a name without spaces";
    return false;
}

// The password on the first line of `file`. As ssh refuses a private key
// that others may read: a password that others could read or replace is no
// secret of this user's.
bool password_of(const char* file, std::string& password, std::string& fault) {
    // This comes before the file is opened, so nothing is read from a file that is refused.
    if (open_to_others(file)) {
        fault = std::string("the password file ") + file +
                " may be read or written by other users: make it the owner's alone (chmod 600)";
        return false;
    }
    std::ifstream input(file, std::ios::binary);
    // An empty file fails here, since getline finds not even a line end, and is reported as
    // unreadable. A file that starts with a line end passes and is caught as holding no password
    // below. Lines after the first are ignored.
    if (!input || !std::getline(input, password)) {
        fault = std::string("the password file ") + file + " cannot be read";
        return false;
    }
    // The file is opened as binary, so the carriage return of a CRLF line end is still there: a
    // line of abc, CR, LF arrives as abc and CR. Left in, it would be sent as part of the
    // password. Only one is dropped; spaces are kept as they are.
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (password.empty()) {
        fault = std::string("the password file ") + file + " holds no password on its first line";
        return false;
    }
    return true;
}

// --sentinel HOST:PORT[,HOST:PORT...] --master NAME, and the Sentinels'
// own login. The master's name is sent as one word of a command and
// matched against the first word of a failover's message.
bool sentinels_of(const BridgeOptions& options, BridgeSettings& settings, std::string& fault) {
    // Needs options.sentinels to be given, as settings_of checks before the call: a std::string
    // cannot be made from null.
    std::string list = options.sentinels;
    for (std::size_t at = 0;;) {
        std::size_t comma = list.find(',', at);
        Endpoint sentinel;
        // For the last item comma is npos, and the huge count that npos - at gives is cut by
        // substr to the end of the list. After a closing comma, at equals the size, for which
        // substr returns an empty text instead of throwing, so endpoint_of gets to judge that item
        // too.
        if (!endpoint_of(list.substr(at, comma - at), sentinel)) {
            fault = "--sentinel takes HOST:PORT[,HOST:PORT...], each port from 1 to 65535";
            return false;
        }
        settings.sentinels.push_back(sentinel);
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    if (options.master == nullptr) {
        fault = "--sentinel needs --master NAME, the master that the Sentinels watch";
        return false;
    }
    settings.master = options.master;
    // The name is held to the rule for hosts because that rule already demands what a single word
    // of a command needs: not empty, bounded, and without spaces.
    if (!is_host(settings.master)) {
        fault = "--master must be a name of 1 to " + std::to_string(longest_host) + " bytes without spaces";
        return false;
    }
    if (options.sentinel_user != nullptr) {
        if (!user_of(options.sentinel_user, "--sentinel-user", settings.sentinel_user, fault)) return false;
        // A user needs a password, but a password may come without a user: the block below stands
        // on its own and then leaves sentinel_user as it was.
        if (options.sentinel_password_file == nullptr) {
            fault = "--sentinel-user needs --sentinel-password-file";
            return false;
        }
    }
    if (options.sentinel_password_file != nullptr) {
        if (!password_of(options.sentinel_password_file, settings.sentinel_password, fault)) return false;
        // Set only once a password has been read, so a login is never asked for with an empty one.
        settings.sentinel_logs_in = true;
    }
    return true;
}

// TLS is on with rediss:// or --tls; its files are only taken with it. The
// client's key is refused when others may read or write it, as the
// password file is.
bool tls_of(const BridgeOptions& options, bool tls, BridgeSettings& settings, std::string& fault) {
    // Without TLS, giving one of the files is an error and not silently ignored, so that nobody
    // believes a connection to be encrypted that is not. `fault` is set only in that case, and
    // settings.tls is left alone.
    bool files = options.tls_ca_file != nullptr || options.tls_cert_file != nullptr || options.tls_key_file != nullptr;
    if (!tls) {
        if (files) fault = "--tls-ca-file, --tls-cert-file and --tls-key-file need TLS: --server rediss://... or --tls";
        return !files;
    }
    // Compares whether each is absent, so one without the other is refused. A CA file alone is
    // fine: the server is then checked against it and the client shows no certificate.
    if ((options.tls_cert_file == nullptr) != (options.tls_key_file == nullptr)) {
        fault = "--tls-cert-file and --tls-key-file go together: give both or neither";
        return false;
    }
    if (options.tls_key_file != nullptr && open_to_others(options.tls_key_file)) {
        fault = std::string("the key file ") + options.tls_key_file +
                " may be read or written by other users: make it the owner's alone (chmod 600)";
        return false;
    }
    // An option that was not given leaves its field at the default of TlsSettings; assigning a
    // null pointer to a string is not allowed, hence the test before each.
    TlsSettings files_given;
    if (options.tls_ca_file != nullptr) files_given.ca_file = options.tls_ca_file;
    if (options.tls_cert_file != nullptr) files_given.cert_file = options.tls_cert_file;
    if (options.tls_key_file != nullptr) files_given.key_file = options.tls_key_file;
    // A null context means failure, and `fault` is handed on for make_tls_context to give the
    // reason.
    settings.tls = make_tls_context(files_given, fault);
    return settings.tls != nullptr;
}

// HOST:PORT[,HOST:PORT...]: the seeds of a cluster.
bool seeds_of(const std::string& list, BridgeSettings& settings, std::string& fault) {
    // Walks the list as sentinels_of does, but also refuses a slash in a host and bounds the
    // number of seeds.
    std::size_t at = 0;
    for (;;) {
        std::size_t comma = list.find(',', at);
        Endpoint seed;
        if (!endpoint_of(list.substr(at, comma == std::string::npos ? std::string::npos : comma - at), seed) ||
            seed.host.find('/') != std::string::npos) {
            fault = "--cluster takes HOST:PORT[,HOST:PORT...], each port from 1 to 65535";
            return false;
        }
        // Checked before the push, so exactly most_nodes seeds are accepted and the next one is
        // refused. A seed named twice counts twice.
        if (settings.seeds.size() == most_nodes) {
            fault = "--cluster takes at most " + std::to_string(most_nodes) + " seed nodes";
            return false;
        }
        settings.seeds.push_back(seed);
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    settings.cluster = true;
    // The loop cannot end without having stored a seed, so seeds[0] exists. The first seed also
    // becomes the plain host and port.
    settings.host = settings.seeds[0].host;
    settings.port = settings.seeds[0].port;
    return true;
}

}  // namespace

// Stops at the first option that does not hold, with the reason in `fault`. By then settings may
// be partly filled, so it must not be used after false. Sentinels, seeds and prefixes are
// appended, so settings should come in with those lists empty.
bool settings_of(const BridgeOptions& options, BridgeSettings& settings, std::string& fault) {
    // Each comparison adds 0 or 1, so the sum tells none given from more than one, and the two get
    // different messages.
    int places = (options.server != nullptr) + (options.sentinels != nullptr) + (options.cluster != nullptr);
    if (places != 1) {
        fault = places == 0 ? "--server, --sentinel or --cluster is needed"
                            : "--server, --sentinel and --cluster exclude one another: give one";
        return false;
    }
    // Only server_of can set this. With --sentinel or --cluster there is no scheme to read, so TLS
    // then depends on --tls alone.
    bool rediss = false;
    if (options.server != nullptr && !server_of(options.server, settings, rediss, fault)) return false;
    if (options.sentinels != nullptr && !sentinels_of(options, settings, fault)) return false;
    if (options.cluster != nullptr && !seeds_of(options.cluster, settings, fault)) return false;
    // Refused, not ignored: a login meant for the Sentinels would otherwise be dropped without a
    // word.
    if (options.sentinels == nullptr &&
        (options.master != nullptr || options.sentinel_user != nullptr || options.sentinel_password_file != nullptr)) {
        fault = "--master, --sentinel-user and --sentinel-password-file go with --sentinel";
        return false;
    }
    if (options.shares.empty()) {
        fault = "--share is needed: nothing is shared by default";
        return false;
    }
    // The prefixes are kept in the order given, and one given twice is stored twice.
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
    // The namespace already in settings is checked like a given one, so a default has to obey the
    // same rule.
    if (!is_plain_word(settings.name_space, longest_word)) {
        fault = "--namespace must be " + plain_word;
        return false;
    }
    // host_name may return an empty text or one with other characters. Both fail the check below,
    // and the message then asks for --machine instead of blaming an option that was never given.
    settings.machine = options.machine != nullptr ? options.machine : host_name();
    if (!is_plain_word(settings.machine, longest_word)) {
        fault = options.machine != nullptr ? "--machine must be " + plain_word
                                           : "the host name is no machine id: give --machine";
        return false;
    }
    if (options.lease != nullptr) {
        unsigned long long seconds = 0;
        // The bound is checked before the multiplication, so longest_lease_seconds must stay small
        // enough for its milliseconds to fit an unsigned. For example, --lease 15 gives 15000 ms.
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
        if (!user_of(options.user, "--user", settings.user, fault)) return false;
        // As with the Sentinels' login, a password without a user is accepted, but not a user
        // without a password.
        if (options.password_file == nullptr) {
            fault = "--user needs --password-file";
            return false;
        }
    }
    if (options.password_file != nullptr) {
        if (!password_of(options.password_file, settings.password, fault)) return false;
        settings.logs_in = true;
    }
    return tls_of(options, rediss || options.tls, settings, fault);
}

