// Entry bookkeeping: adding and replacing entries, names, stats, archive flags and comment.
#include <strings.h>

#include <cstring>
#include <new>

#include "runtime/zrlog.h"
#include "vfs/zip/zipint.h"

namespace {

// The record zip_get_name and zip_stat_index read: the original one under ZIP_FL_UNCHANGED or
// while the entry is unchanged. Null (18) when there is none.
ZipDirent* direntOf(zip* za, uint64_t index, zip_flags_t flags) {
    if (index >= za->entries.size()) {
        zipError__set(&za->error, ZIP_ER_INVAL, 0);
        return nullptr;
    }
    ZipEntry& e = za->entries[size_t(index)];
    // The || binds before the ?:, so either condition picks the original record. An entry added
    // since opening has no original, so asking for it with ZIP_FL_UNCHANGED ends in the error
    // below.
    ZipDirent* de = (flags & ZIP_FL_UNCHANGED) || !e.changes ? e.orig.get() : e.changes.get();
    if (!de) zipError__set(&za->error, ZIP_ER_INVAL, 0);
    return de;
}

// Walks the entries in order and returns the lowest matching index. nameIndex cannot serve here:
// it is keyed by the exact current name, while the flags may ask for original names, any case or
// the last path part.
int64_t locate(zip* za, const char* name, zip_flags_t flags) {
    for (size_t i = 0; i < za->entries.size(); ++i) {
        ZipDirent* de = direntOf(za, i, flags);
        if (!de) continue;
        const char* fn = zipString__get(&de->name, flags);
        // "maps/a.bin" is compared as "a.bin". A folder entry such as "maps/" shrinks to an empty
        // string, so no ordinary name matches it.
        if (flags & ZIP_FL_NODIR) {
            const char* slash = strrchr(fn, '/');
            if (slash) fn = slash + 1;
        }
        bool same = (flags & ZIP_FL_NOCASE) ? strcasecmp(name, fn) == 0 : strcmp(name, fn) == 0;
        if (same) return int64_t(i);
    }
    return -1;
}

// Adds (index UINT64_MAX, with a name) or replaces an entry's data: the index, or -1.
int64_t fileReplace(zip* za, uint64_t index, const char* name, zip_source* source,
                    zip_flags_t flags) {
    if (za->readOnly) {
        zipError__set(&za->error, ZIP_ER_RDONLY, 0);
        return -1;
    }
    ZipString str;
    // Without a name only the data is replaced: the entry keeps its name and attributes, and the
    // flags play no part.
    if (name) {
        str.raw = name;
        ZipEncoding expected = zipString__expected(flags);
        // The name must fit the encoding the flags ask for, and its length has to fit the 16-bit
        // field of the ZIP headers.
        if (expected == kEncError || zipString__guess(&str, expected) == kEncError ||
            str.raw.size() > kMax16) {
            zipError__set(&za->error, ZIP_ER_INVAL, 0);
            return -1;
        }
        if (!zipName__isSafe(str.raw)) {
            // A name that climbs out of the folder it is extracted into never enters an archive.
            zrlog__print(kZipTag, ZRLOG_WARNING, "zip: refusing entry name \"%s\"\n", name);
            zipError__set(&za->error, ZIP_ER_INVAL, 0);
            return -1;
        }
        // Looked up with flags 0, the same form under which the name is stored further down; the
        // two must stay alike or duplicates would slip through.
        auto found = za->nameIndex.find(zipString__get(&str, 0));
        int64_t existing = found == za->nameIndex.end() ? -1 : int64_t(found->second);
        if (index == UINT64_MAX) {
            if (existing >= 0 && !(flags & ZIP_FL_OVERWRITE)) {
                zipError__set(&za->error, ZIP_ER_EXISTS, 0);
                return -1;
            }
            // An add with ZIP_FL_OVERWRITE turns into a replacement: if the name is already at
            // index 3, index becomes 3 and no entry is appended.
            if (existing >= 0) index = uint64_t(existing);
        } else if (existing >= 0 && uint64_t(existing) != index) {
            zipError__set(&za->error, ZIP_ER_EXISTS, 0);
            return -1;
        }
    }
    if (index == UINT64_MAX) {
        za->entries.emplace_back();
        index = za->entries.size() - 1;
    }
    // Taken only after the append above, which may move the entries in memory.
    ZipEntry& e = za->entries[size_t(index)];
    if (!e.changes) {
        // Changes go into a copy, so the original record stays readable through ZIP_FL_UNCHANGED.
        e.changes = e.orig ? std::make_unique<ZipDirent>(*e.orig) : std::make_unique<ZipDirent>();
        // The old method described the old data. With this marker zip_close treats the entry as
        // one to deflate, even if the original was stored.
        if (e.orig) e.changes->compMethod = kCmReplacedDefault;
    }
    if (name) {
        // The key has to be taken before the next line moves the string away.
        za->nameIndex[zipString__get(&str, 0)] = size_t(index);
        e.changes->name = std::move(str);
        // The trailing slash alone makes an entry a folder, which is why zip_dir_add appends one.
        // The attributes come to 0x41ED0010 for a folder and 0x81A40000 for a file.
        bool folder = e.changes->name.raw.back() == '/';
        // Unix modes in the upper half, and the MS-DOS folder bit for folders.
        e.changes->extAttrib = folder ? (040755u << 16) | 0x10 : 0100644u << 16;
    }
    // The entry owns its source from here on, and passing the same source again must not free it.
    // Every failure leaves before this point, so on -1 the new source still belongs to the caller.
    if (e.source && e.source != source) zip_source_free(e.source);
    e.source = source;
    return int64_t(index);
}

}  // namespace

extern "C" {

int64_t zip_file_add(zip_t* archive, const char* name, zip_source_t* source, zip_flags_t flags) {
    if (!archive) return -1;
    if (!name || !source) {
        zipError__set(&archive->error, ZIP_ER_INVAL, 0);
        return -1;
    }
    // fileReplace allocates, and no exception may cross the C interface, so running out of memory
    // becomes an error code.
    try {
        return fileReplace(archive, UINT64_MAX, name, source, flags);
    } catch (const std::bad_alloc&) {
        zipError__set(&archive->error, ZIP_ER_MEMORY, 0);
        return -1;
    }
}

int zip_file_replace(zip_t* archive, uint64_t index, zip_source_t* source, zip_flags_t flags) {
    if (!archive) return -1;
    // The range check also keeps out UINT64_MAX, which fileReplace would take as a request to add.
    if (index >= archive->entries.size() || !source) {
        zipError__set(&archive->error, ZIP_ER_INVAL, 0);
        return -1;
    }
    try {
        return fileReplace(archive, index, nullptr, source, flags) < 0 ? -1 : 0;
    } catch (const std::bad_alloc&) {
        zipError__set(&archive->error, ZIP_ER_MEMORY, 0);
        return -1;
    }
}

// Unlike zip_file_add, this takes over the source even on failure: each path that returns -1 frees
// it, and the caller must not touch it again.
int64_t zip_dir_add(zip_t* archive, const char* name, zip_flags_t flags, zip_source_t* source) {
    if (!archive) {
        zip_source_free(source);
        return -1;
    }
    int64_t index = -1;
    if (archive->readOnly) {
        zipError__set(&archive->error, ZIP_ER_RDONLY, 0);
    } else if (!name) {
        zipError__set(&archive->error, ZIP_ER_INVAL, 0);
    } else {
        try {
            std::string folder = name;
            // "maps" becomes "maps/", while "maps/" stays as it is.
            if (folder.empty() || folder.back() != '/') folder += '/';
            // A folder has no data of its own, so an empty buffer stands in. If that cannot be
            // created, index stays -1.
            if (!source) source = zip_source_buffer(archive, nullptr, 0, 0);
            if (source) index = fileReplace(archive, UINT64_MAX, folder.c_str(), source, flags);
        } catch (const std::bad_alloc&) {
            zipError__set(&archive->error, ZIP_ER_MEMORY, 0);
        }
    }
    // Also covers the empty source created above and an allocation failure inside fileReplace,
    // since index is assigned only when that call returns.
    if (index < 0) zip_source_free(source);
    return index;
}

int zip_stat_index(zip_t* archive, uint64_t index, zip_flags_t flags, zip_stat* stat) {
    if (!archive) return -1;
    if (!stat) {
        zipError__set(&archive->error, ZIP_ER_INVAL, 0);
        return -1;
    }
    // Fetching the name first also proves that the index is in range and that a record exists,
    // which the unchecked accesses below rely on.
    const char* name = zip_get_name(archive, index, flags);
    if (!name) return -1;
    ZipEntry& e = archive->entries[size_t(index)];
    // Once the data has been replaced, the record's sizes and CRC describe the old data, so the
    // source is asked instead. Its own error is dropped in favour of ZIP_ER_CHANGED.
    if (!(flags & ZIP_FL_UNCHANGED) && e.source) {
        zip_error_s ignored;
        if (zipSource__stat(e.source, stat, &ignored) < 0) {
            zipError__set(&archive->error, ZIP_ER_CHANGED, 0);
            return -1;
        }
    } else {
        ZipDirent* de = direntOf(archive, index, flags);
        zip_stat_init(stat);
        stat->crc = de->crc;
        stat->size = de->uncompSize;
        stat->mtime = de->lastMod;
        stat->comp_size = de->compSize;
        stat->comp_method = uint16_t(de->compMethod);
        if (de->bitflags & kFlagEncrypted)
            stat->encryption_method =
                (de->bitflags & kFlagStrongEncryption) ? ZIP_EM_UNKNOWN : ZIP_EM_TRAD_PKWARE;
        else
            stat->encryption_method = ZIP_EM_NONE;
        stat->valid = ZIP_STAT_CRC | ZIP_STAT_SIZE | ZIP_STAT_MTIME | ZIP_STAT_COMP_SIZE |
                      ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
    }
    // Filled in last, because both branches write the structure first; the valid bits are added to
    // those already set.
    stat->index = index;
    stat->name = name;
    stat->valid |= ZIP_STAT_INDEX | ZIP_STAT_NAME;
    return 0;
}

const char* zip_get_name(zip_t* archive, uint64_t index, zip_flags_t flags) {
    if (!archive) return nullptr;
    ZipDirent* de = direntOf(archive, index, flags);
    if (!de) return nullptr;
    try {
        return zipString__get(&de->name, flags);
    } catch (const std::bad_alloc&) {
        zipError__set(&archive->error, ZIP_ER_MEMORY, 0);
        return nullptr;
    }
}

int64_t zip_name_locate(zip_t* archive, const char* name, zip_flags_t flags) {
    if (!archive) return -1;
    if (!name) {
        zipError__set(&archive->error, ZIP_ER_INVAL, 0);
        return -1;
    }
    int64_t index = -1;
    try {
        index = locate(archive, name, flags);
    } catch (const std::bad_alloc&) {
        zipError__set(&archive->error, ZIP_ER_MEMORY, 0);
        return -1;
    }
    // Replaces the ZIP_ER_INVAL that direntOf may have left for entries skipped during the search.
    if (index < 0) zipError__set(&archive->error, ZIP_ER_NOENT, 0);
    return index;
}

int zip_get_archive_flag(zip_t* archive, unsigned int flag, zip_flags_t flags) {
    if (!archive) return -1;
    unsigned int set = (flags & ZIP_FL_UNCHANGED) ? archive->chFlags : archive->flags;
    // With several bits in the mask, one set bit is enough for 1.
    return (set & flag) ? 1 : 0;
}

int zip_set_archive_comment(zip_t* archive, const char* comment, uint16_t length) {
    if (!archive) return -1;
    if (archive->readOnly) {
        zipError__set(&archive->error, ZIP_ER_RDONLY, 0);
        return -1;
    }
    if (length > 0 && !comment) {
        zipError__set(&archive->error, ZIP_ER_INVAL, 0);
        return -1;
    }
    try {
        auto s = std::make_unique<ZipString>();
        // The length rules, not a terminator, so zero bytes inside the comment are kept. Length 0
        // gives an empty comment, which zip_close writes in place of the original one.
        s->raw.assign(comment ? comment : "", length);
        if (zipString__guess(s.get(), kEncUnknown) == kEncCp437) {
            zipError__set(&archive->error, ZIP_ER_INVAL, 0);
            return -1;
        }
        // Installed only after every check has passed, so a refused comment leaves the previous
        // one in force.
        archive->commentChanged = std::move(s);
    } catch (const std::bad_alloc&) {
        zipError__set(&archive->error, ZIP_ER_MEMORY, 0);
        return -1;
    }
    return 0;
}

int zip_archive_set_tempdir(zip_t* archive, const char* directory) {
    if (!archive) return -1;
    try {
        // A std::string must not be assigned from a null pointer, so null is stored as an empty
        // string.
        archive->tempdir = directory ? directory : "";
    } catch (const std::bad_alloc&) {
        zipError__set(&archive->error, ZIP_ER_MEMORY, 0);
        return -1;
    }
    return 0;
}

// Drops the archive without writing anything. zip_close ends here after a successful write, but
// after a failed one the archive stays alive and the caller still has to discard it.
void zip_discard(zip_t* archive) {
    if (!archive) return;
    // zip_close clears this flag before closing, so the output is closed only once whichever way
    // the archive ends.
    if (archive->ioOpen) {
        archive->ioOpen = false;
        archive->io->close(archive->io);
    }
    // The entries own their sources, but deleting the archive is not relied on to release them, so
    // each is freed first.
    for (ZipEntry& e : archive->entries) zip_source_free(e.source);
    delete archive;
}

}  // extern "C"
