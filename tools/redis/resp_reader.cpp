#include "redis/resp_reader.h"

#include <utility>

namespace {

// Up to 40 of the server's bytes, quoted for a log line: anything that is
// not printable ASCII is written as \xNN.
std::string quoted(const char* bytes, std::size_t size) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < size && i < 40; ++i) {
        unsigned char byte = static_cast<unsigned char>(bytes[i]);
        if (byte >= 0x20 && byte < 0x7f && byte != '"' && byte != '\\') {
            out += static_cast<char>(byte);
        } else {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 15];
        }
    }
    return out + (size > 40 ? "\"..." : "\"");
}

bool is_type_byte(char byte) {
    return byte == '+' || byte == '-' || byte == ':' || byte == '$' || byte == '*';
}

}  // namespace

RespReader::RespReader(RespLimits limits) : limits_(limits) { open_.reserve(limits_.deepest); }

bool RespReader::feed(const char* data, std::size_t size) {
    if (!refusal_.empty()) return false;
    in_.append(data, size);
    bool accepted = parse();
    // What has been parsed is dropped at once: what stays is the start of
    // one reply still incomplete, which moves to the front once, as the
    // bytes before it are parsed. Room for it was found when it began
    // (parse), so kept() stays within the bound.
    in_.erase(0, at_);
    searched_ -= at_;
    at_ = 0;
    return accepted;
}

bool RespReader::take(Reply& reply) {
    if (built_.empty()) return false;
    reply = std::move(built_.front().reply);
    replies_kept_ -= built_.front().kept;
    built_.pop_front();
    return true;
}

// Parses the input from at_ as far as it goes: false once refused.
bool RespReader::parse() {
    for (;;) {
        if (bulk_ >= 0) {
            if (!bulk_body()) return refusal_.empty();
            continue;
        }
        if (at_ == in_.size()) return true;
        if (searched_ == at_) {
            ++examined_;
            if (!is_type_byte(in_[at_])) return refuse("a reply of no known type: " + quoted(&in_[at_], 1));
            // The line may wait in the buffer for its end: room for the
            // longest is found before it is read.
            if (!has_room(limits_.longest_line + 3))
                return refuse_for_room("a line of up to " + std::to_string(limits_.longest_line) + " bytes");
            searched_ = at_ + 1;
        }
        std::size_t from = searched_;
        while (searched_ < in_.size() && in_[searched_] != '\r' && in_[searched_] != '\n') ++searched_;
        examined_ += searched_ - from + (searched_ < in_.size() ? 1 : 0);
        std::size_t length = searched_ - at_ - 1;
        if (length > limits_.longest_line)
            return refuse("a line longer than " + std::to_string(limits_.longest_line) + " bytes");
        if (searched_ == in_.size()) return true;
        if (in_[searched_] == '\n') return refuse("a line ended by LF alone: " + quoted(&in_[at_], length + 1));
        // The CR is here and the LF not yet: the search stops on the CR
        // again when more comes.
        if (searched_ + 1 == in_.size()) return true;
        ++examined_;
        if (in_[searched_ + 1] != '\n') return refuse("a CR not followed by LF: " + quoted(&in_[at_], length + 2));
        std::size_t begin = at_;
        at_ = searched_ + 2;
        searched_ = at_;
        // in_ does not change while the line is read: it is only appended
        // to and cut in feed().
        if (!line(&in_[begin], length + 1)) return false;
    }
}

// One whole line, its type byte first and without its CR LF.
bool RespReader::line(const char* begin, std::size_t size) {
    const char* body = begin + 1;
    std::size_t length = size - 1;
    Reply reply;
    long long value = 0;
    switch (*begin) {
        case '+':
        case '-':
            reply.kind = *begin == '+' ? Reply::Kind::status : Reply::Kind::error;
            reply.text.assign(body, length);
            return keep(length) && complete(std::move(reply));
        case ':':
            if (!number(body, length, "an integer", value)) return false;
            reply.kind = Reply::Kind::integer;
            reply.integer = value;
            return complete(std::move(reply));
        case '$':
            if (!number(body, length, "a bulk string's length", value)) return false;
            if (value == -1) return complete(std::move(reply));
            if (value < -1) return refuse("a bulk string of " + std::to_string(value) + " bytes");
            if (value > limits_.longest_bulk)
                return refuse("a bulk string of " + std::to_string(value) + " bytes, longer than " +
                              std::to_string(limits_.longest_bulk));
            // Its bytes wait in the buffer until all have come: refused now if
            // they could not.
            if (!has_room(static_cast<std::size_t>(value) + 2))
                return refuse_for_room("a bulk string of " + std::to_string(value) + " bytes");
            bulk_ = value;
            return true;
        default:  // '*', the only type byte left
            if (!number(body, length, "an array's length", value)) return false;
            if (value == -1) return complete(std::move(reply));
            if (value < -1) return refuse("an array of " + std::to_string(value) + " elements");
            if (value > limits_.most_elements)
                return refuse("an array of " + std::to_string(value) + " elements, more than " +
                              std::to_string(limits_.most_elements));
            reply.kind = Reply::Kind::array;
            if (value == 0) return complete(std::move(reply));
            if (open_.size() == limits_.deepest)
                return refuse("arrays nested more than " + std::to_string(limits_.deepest) + " deep");
            open_.push_back({std::move(reply), value});
            return true;
    }
}

// A decimal number of 64 bits, with a minus sign or none, and nothing else.
bool RespReader::number(const char* begin, std::size_t size, const char* what, long long& value) {
    const char* digit = begin;
    const char* end = begin + size;
    bool negative = digit < end && *digit == '-';
    if (negative) ++digit;
    if (digit == end) return refuse(std::string(what) + " that is no number: " + quoted(begin, size));
    unsigned long long most = negative ? 9223372036854775808ull : 9223372036854775807ull;
    unsigned long long magnitude = 0;
    for (; digit < end; ++digit) {
        if (*digit < '0' || *digit > '9') return refuse(std::string(what) + " that is no number: " + quoted(begin, size));
        unsigned digit_value = static_cast<unsigned>(*digit - '0');
        if (magnitude > (most - digit_value) / 10)
            return refuse(std::string(what) + " beyond 64 bits: " + quoted(begin, size));
        magnitude = magnitude * 10 + digit_value;
    }
    // The most negative number has no positive twin: it is made from the
    // magnitude less one.
    value = negative ? -static_cast<long long>(magnitude - 1) - 1 : static_cast<long long>(magnitude);
    return true;
}

// The bytes of the bulk string announced: false while they have not all
// come, or when refused.
bool RespReader::bulk_body() {
    std::size_t length = static_cast<std::size_t>(bulk_);
    if (in_.size() - at_ < length + 2) return false;
    examined_ += length + 2;
    const char* body = &in_[at_];
    if (body[length] != '\r' || body[length + 1] != '\n')
        return refuse("a bulk string of " + std::to_string(length) + " bytes not ended by CR LF");
    Reply reply;
    reply.kind = Reply::Kind::string;
    reply.text.assign(body, length);
    at_ += length + 2;
    searched_ = at_;
    bulk_ = -1;
    return keep(length) && complete(std::move(reply));
}

// Puts a whole reply in the array it belongs to, closing every array that it
// fills, or among the replies built when it belongs to none.
bool RespReader::complete(Reply reply) {
    while (!open_.empty()) {
        Open& open = open_.back();
        std::size_t slots = open.array.elements.capacity();
        open.array.elements.push_back(std::move(reply));
        if (!keep((open.array.elements.capacity() - slots) * sizeof(Reply))) return false;
        if (--open.left > 0) return true;
        reply = std::move(open.array);
        open_.pop_back();
    }
    if (!keep(sizeof(Built))) return false;
    built_.push_back({std::move(reply), building_kept_});
    replies_kept_ += building_kept_;
    building_kept_ = 0;
    return true;
}

// Counts `bytes` more held by the reply being built: false, refused, once
// the replies held pass the bound.
bool RespReader::keep(std::size_t bytes) {
    building_kept_ += bytes;
    if (building_kept_ + replies_kept_ <= limits_.most_kept) return true;
    return refuse("replies of " + std::to_string(building_kept_ + replies_kept_) + " bytes, past the bound of " +
                  std::to_string(limits_.most_kept));
}

// Whether `bytes` of input to come fit beside the replies held. Only the
// replies count here, never the input not yet parsed, so that where the
// input was split into feeds changes nothing.
bool RespReader::has_room(std::size_t bytes) const {
    return building_kept_ + replies_kept_ + bytes <= limits_.most_kept;
}

bool RespReader::refuse_for_room(const std::string& what) {
    return refuse(what + ", with " + std::to_string(building_kept_ + replies_kept_) + " already kept, past the bound of " +
                  std::to_string(limits_.most_kept));
}

// Refuses the input for good, with its reason, and lets go of all of it but
// the replies that were whole before the fault, which can still be taken.
bool RespReader::refuse(std::string why) {
    refusal_ = std::move(why);
    std::string().swap(in_);
    at_ = 0;
    searched_ = 0;
    bulk_ = -1;
    std::vector<Open>().swap(open_);
    building_kept_ = 0;
    return false;
}
