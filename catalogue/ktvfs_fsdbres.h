// ktvfs_fsdbres: what a catalogue record holds beyond its own row: the derived media files of an
//   object (thumbnail "TN-126", preview "TN-640", streamnail "PV" under ".xjdata/tn/") and the
//   resources that stand for them, the streams of an object's content and derived files, links
//   to another record, the record's own fields of the record "file", and the deletion of an
//   object with everything that hangs on it. The record's methods of these concerns
//   (KTVFSFSDBMetadata::updateTN, openMetadataFileStream, loadLinkedFile, getRPCFieldText,
//   getSerializableObjectField, deleteMetadataImpl) are declared with the record.
// Threads: as the record: one thread uses a record at a time; stream descriptions are read-only
//   once handed out.
// Ownership: KTVFSFSDBMetadataFileStreamInfo__new hands out one reference.
// Errors: 0 on success; -19 (ZR_ENOMEM) out of memory.
// Why ids are checked before they name a derived file: ids come from rows, links and requests,
//   and only an id of the id alphabet may become a path, so no id can lead a derived-file
//   removal out of ".xjdata/tn".
#pragma once

#include <cstdint>

#include "vfs/ktvfsbase.h"

// The description of an opened stream: resource kind, MIME type, size, creation and
// modification time (each -1 until set). It is the plain description the VFS adapters know by
// its class id (0x38031009) and fill directly, so it has exactly that layout; its interface query
// answers IKTObj and that id, else -3 (ZR_ENOENT).
using KTVFSFSDBMetadataFileStreamInfo = KTVFSBaseMetadataFileStreamInfo;

// A new description (one reference) with the kind, the MIME type (copied; null: empty) and the
// three numbers. 0; -19 (ZR_ENOMEM) with *out null.
int KTVFSFSDBMetadataFileStreamInfo__new(KTVFSFSDBMetadataFileStreamInfo** out, int kind,
                                         const char* mimeType, int64_t size, int64_t mtime,
                                         int64_t ctime);

// Whether `id` may name derived files: 7 to 63 characters of the id alphabet ("A"-"Z", "a"-"z",
// "0"-"9", "_", "-") or ".", and none of the three folder levels (two characters each) "..".
bool KTVFSFSDBMetadata__isDerivableID(const char* id);
