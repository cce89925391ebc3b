// The checks of what the Sentinels and a server named by them say
// (sentinel.h), free of any link, so that they are tested on their own.
#include "bridge/sentinel.h"

bool master_address_of(const Reply& reply, Endpoint& address) {
    const std::vector<Reply>& e = reply.elements;
    return reply.kind == Reply::Kind::array && e.size() == 2 && e[0].is_string() && e[1].is_string() &&
           endpoint_from(e[0].text, e[1].text, address);
}

bool switch_of(const Reply& message, const std::string& master, Endpoint& to) {
    const std::vector<Reply>& e = message.elements;
    if (message.kind != Reply::Kind::array || e.size() != 3 || !e[0].is_string() || e[0].text != "message" ||
        !e[1].is_string() || e[1].text != switch_channel || !e[2].is_string())
        return false;
    std::vector<std::string> fields;
    const std::string& body = e[2].text;
    for (std::size_t at = 0; fields.size() <= 5;) {
        std::size_t space = body.find(' ', at);
        fields.push_back(body.substr(at, space - at));
        if (space == std::string::npos) break;
        at = space + 1;
    }
    return fields.size() == 5 && fields[0] == master && endpoint_from(fields[3], fields[4], to);
}

bool is_master_role(const Reply& reply) {
    return reply.kind == Reply::Kind::array && !reply.elements.empty() && reply.elements[0].is_string() &&
           reply.elements[0].text == "master";
}
