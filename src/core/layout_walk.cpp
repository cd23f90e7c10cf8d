// core/layout_walk.cpp - the walk over a layout's leaf fields.
//
// Facts relied on: readLayout has checked every count against the limits,
// so no walk allocates more than a frame and a stream per nesting level.
#include "core/layout_walk.h"

#include <string>

namespace {

// Walks a layout's types with an explicit stack of frames instead of recursion, handing out one
// leaf field per call. startLayoutWalk resets the state and pushes the top type; each
// nextLayoutField call resumes at the top frame, pushes a frame for a record and pops it when its
// seq and instances are done. Streams hold the byte position and the leftover bits: an unsized
// record shares its parent's stream, while sized records and instances push their own and pop them
// in reverse order. Positions advance only through claim, and the first refusal is kept and ends
// the walk.
void refuse(LayoutWalk *walk, const LayoutAttribute &attribute, const std::string &why)
{
    if (walk->refusedAt == nullptr) {
        walk->refusedAt = &attribute;
        walk->refusal = why;
    }
}

std::string typeWords(const LayoutWalk &walk, const WalkFrame &frame)
{
    return walk.layout->types[frame.type].name;
}

bool claim(LayoutWalk *walk, WalkStream *stream, const LayoutAttribute &attribute, const WalkFrame &frame,
           std::uint64_t bytes)
{
    // A stream's pos never passes its end, so the subtraction cannot wrap, whereas adding a huge
    // size to pos could. With base 100, end 108 and pos 104, four bytes remain: a claim of 5 is
    // refused and the message gives the whole size, 8.
    if (bytes > stream->end - stream->pos) {
        if (stream->end == LAYOUT_EXTENT_MAX) {
            refuse(walk, attribute, "the layout reads more than " + std::to_string(LAYOUT_EXTENT_MAX) + " bytes");
        } else {
            refuse(walk, attribute,
                   "overlapping the end: " + typeWords(*walk, frame) + " has " +
                       std::to_string(stream->end - stream->base) + " bytes");
        }
        return false;
    }
    stream->pos += bytes;
    // Instances can seek backwards, so the extent is the furthest position reached, not the
    // latest.
    if (stream->pos > walk->extent) {
        walk->extent = stream->pos;
    }
    return true;
}

bool readBytes(LayoutWalk *walk, WalkStream *stream, const LayoutAttribute &attribute, const WalkFrame &frame,
               std::uint64_t bytes, std::uint64_t *offset)
{
    *offset = stream->pos;
    // Bits can still be left here when the field before was not a bit field of this same seq, for
    // instance when an unsized record ended in one. They are kept but marked stale, and readBits
    // refuses to continue from them.
    if (stream->left > 0) {
        stream->stale = true;
    }
    return claim(walk, stream, attribute, frame, bytes);
}

bool readBits(LayoutWalk *walk, WalkStream *stream, const LayoutAttribute &attribute, const WalkFrame &frame,
              FieldPlace *place)
{
    const unsigned n = attribute.width;
    // An unsized record inside an instance shares its stream, so its bit fields are refused too. A
    // sized record there gets a fresh stream, where they are allowed.
    if (stream->unknown) {
        refuse(walk, attribute,
               "not supported here: bit fields in an instance without a size (Kaitai's parser would start "
               "from bits other fields left)");
        return false;
    }
    unsigned take = 0;
    if (stream->left > 0) {
        if (stream->stale) {
            refuse(walk, attribute,
                   "not supported here: a bit field after a byte-sized field that left bits of a byte unread "
                   "(Kaitai's parser would take them from that earlier byte; fill the byte with bit fields "
                   "first)");
            return false;
        }
        if (stream->leftLittle != attribute.bitsLittle) {
            refuse(walk, attribute, "not supported here: bit fields of both bit orders in one byte");
            return false;
        }
        // The partly read byte has already been claimed, so it lies just before pos. With 3 bits
        // left, 5 have been read and the field starts at bit 5.
        place->offset = stream->pos - 1;
        place->bit = 8 - stream->left;
        take = n < stream->left ? n : stream->left;
    } else {
        place->offset = stream->pos;
        place->bit = 0;
    }
    const unsigned rest = n - take;
    if (!claim(walk, stream, attribute, frame, (rest + 7) / 8)) {
        return false;
    }
    // For a 12-bit field with 3 bits left, take is 3 and rest is 9, so two more bytes are claimed
    // and 7 bits remain. For a 2-bit field with 5 left, rest is 0, no byte is claimed and 3 bits
    // remain.
    stream->left = rest > 0 ? (8 - rest % 8) % 8 : stream->left - take;
    stream->leftLittle = attribute.bitsLittle;
    stream->stale = false;
    place->size = n;
    return true;
}

// Pushing can move the streams in memory, so callers keep the returned index rather than a pointer
// or reference.
std::uint32_t pushStream(LayoutWalk *walk, std::uint64_t base, std::uint64_t end, std::uint64_t pos, bool unknown)
{
    walk->streams.push_back(WalkStream{base, end, pos, 0, false, false, unknown});
    return static_cast<std::uint32_t>(walk->streams.size() - 1);
}

bool isBits(const LayoutAttribute &attribute)
{
    return attribute.kind == FieldKind::Bits || attribute.kind == FieldKind::Flag;
}

}  // namespace

void startLayoutWalk(const Layout &layout, bool paths, LayoutWalk *walk)
{
    // The walk keeps a pointer to the layout, and each place points at its attributes, so the
    // layout must outlive both and stay unchanged.
    walk->layout = &layout;
    walk->paths = paths;
    walk->path.clear();
    walk->streams.clear();
    walk->frames.clear();
    walk->extent = 0;
    walk->refusedAt = nullptr;
    walk->refusal.clear();
    walk->streams.push_back(WalkStream{0, LAYOUT_EXTENT_MAX, 0, 0, false, false, false});
    walk->frames.push_back(WalkFrame{layout.top, 0, false, false, 0, false, 0, 0, false, 0});
}

bool nextLayoutField(LayoutWalk *walk, FieldPlace *place)
{
    while (!walk->frames.empty() && walk->refusedAt == nullptr) {
        const std::size_t frameIndex = walk->frames.size() - 1;
        // This reference dies when a frame is pushed, which is why the record branch goes straight
        // back to the top of the loop after pushing.
        WalkFrame &frame = walk->frames[frameIndex];
        const LayoutType &type = walk->layout->types[frame.type];
        const std::vector<LayoutAttribute> &list = frame.inInstances ? type.instances : type.seq;
        if (frame.attribute >= list.size()) {
            if (!frame.inInstances) {
                frame.inInstances = true;
                frame.attribute = 0;
                frame.attributeStarted = false;
                continue;
            }
            // Streams of instances inside this frame are already popped by now, so the top stream
            // is the frame's own.
            if (frame.ownsStream) {
                walk->streams.pop_back();
            }
            walk->frames.pop_back();
            continue;
        }
        const LayoutAttribute &attribute = list[frame.attribute];
        if (!frame.attributeStarted) {
            frame.attributeStarted = true;
            frame.element = 0;
            if (attribute.instance) {
                const WalkStream &home = walk->streams[frame.stream];
                // The position counts from the start of the stream the type reads, which for an
                // unsized record is the enclosing one's. A position equal to the size passes; only
                // reading a byte there is refused.
                if (attribute.pos > home.end - home.base) {
                    refuse(walk, attribute,
                           "overlapping the end: " + type.name + " has " + std::to_string(home.end - home.base) +
                               " bytes");
                    return false;
                }
                frame.instanceStream = pushStream(walk, home.base, home.end, home.base + attribute.pos, true);
            } else {
                // Runs once per attribute, before its first element, so the bits are dropped even
                // when a repeated attribute has a count of 0.
                if (!isBits(attribute) && frame.previousBits) {
                    walk->streams[frame.stream].left = 0;
                    walk->streams[frame.stream].stale = false;
                }
                frame.previousBits = isBits(attribute);
            }
        }
        const std::uint64_t count = attribute.repeated ? attribute.count : 1;
        if (frame.element >= count) {
            if (attribute.instance) {
                walk->streams.pop_back();
            }
            ++frame.attribute;
            frame.attributeStarted = false;
            continue;
        }
        // Advanced before any frame is pushed, so that the walk goes on with the next element when
        // it comes back from a record.
        const std::uint64_t element = frame.element++;
        const std::uint32_t streamIndex = attribute.instance ? frame.instanceStream : frame.stream;
        if (walk->paths) {
            // Cuts the path back to the record's own before adding the field: after
            // "rooms[2].door", a length of 8 leaves "rooms[2]", and the next field makes it
            // "rooms[2].x".
            walk->path.resize(frame.pathLength);
            if (!walk->path.empty()) {
                walk->path += '.';
            }
            walk->path += attribute.id;
            if (attribute.repeated) {
                walk->path += '[';
                walk->path += std::to_string(element);
                walk->path += ']';
            }
        }
        if (attribute.kind == FieldKind::Record) {
            const std::size_t pathLength = walk->path.size();
            const std::uint32_t recordType = attribute.record;
            if (attribute.sized) {
                std::uint64_t offset = 0;
                // The record's full size is taken from the enclosing stream first, so the field
                // after it starts past the record even if its own fields read less.
                if (!readBytes(walk, &walk->streams[streamIndex], attribute, frame, attribute.size, &offset)) {
                    return false;
                }
                const std::uint32_t own = pushStream(walk, offset, offset + attribute.size, offset, false);
                walk->frames.push_back(WalkFrame{recordType, own, true, false, 0, false, 0, 0, false, pathLength});
            } else {
                walk->frames.push_back(
                    WalkFrame{recordType, streamIndex, false, false, 0, false, 0, 0, false, pathLength});
            }
            continue;
        }
        place->attribute = &attribute;
        place->element = element;
        WalkStream *stream = &walk->streams[streamIndex];
        if (isBits(attribute)) {
            if (!readBits(walk, stream, attribute, frame, place)) {
                return false;
            }
            return true;
        }
        // Width counts bytes for these number kinds but bits in readBits; the remaining kinds
        // carry their length in size.
        const std::uint64_t bytes = attribute.kind == FieldKind::Unsigned || attribute.kind == FieldKind::Signed ||
                                            attribute.kind == FieldKind::Real
                                        ? attribute.width
                                        : attribute.size;
        place->bit = 0;
        place->size = bytes;
        if (!readBytes(walk, stream, attribute, frame, bytes, &place->offset)) {
            return false;
        }
        return true;
    }
    return false;
}
