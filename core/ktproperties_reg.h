// ktproperties_reg: the property store over one key of the file-backed registry
//   (KTPropertiesWIN32), with a defaults table behind the key's values.
// Threads: any thread; the registry serialises its own writers (also across processes).
// Ownership: the constructors hand out a new store with one reference. The key stays its
//   creator's: the store neither opens nor closes it, and the creator closes it after the
//   store's last dnref.
// Errors: -3 (ZR_ENOENT) not set in the key nor the defaults, -27 (ZR_EROFS) a write to a read-only
//   store, -1 (ZR_EUNSPEC) a registry write or removal that failed. Removing a value that is not
//   set is no failure.
// Why lengths are counted in UTF-16 units: callers size buffers by the stored size of the
//   platform this store stands in for; the answers and the 512-unit limit keep those meanings.
// Out-parameters: KTPropertiesWIN32__newAndInstall stores null in *out after a failure.
#pragma once

#include "core/ktproperties.h"
#include "platform/zrregistry.h"

class KTPropertiesWIN32 : public KTObjImpl<KTProperties> {
  public:
    KTPropertiesWIN32(zrregkey_s* key, unsigned flags, const KTPropertyDefault* defaults);

    // Answers -1 (ZR_EUNSPEC) for every id: the store has no faces to hand out.
    int getifc(unsigned iid, void** out) override;
    // The key's value first: its UTF-16 length plus one (also with a null buf, which only
    // measures); buf receives the UTF-8 text cut to len bytes and terminated. A name over 63
    // UTF-16 units, or a value of more units than max(512, len) with its terminator, counts as
    // not set. Then the defaults table (the value's length in bytes); else -3 (ZR_ENOENT).
    int getString(const char* name, char* buf, int len) override;
    // Stores the value (null: removes it) and posts the change event, also when the value did
    // not change. Removing a value that is not set answers 0 and posts nothing (nothing
    // changed). 0, -27 (ZR_EROFS) or -1 (ZR_EUNSPEC).
    int setString(const char* name, const char* value) override;

  private:
    ~KTPropertiesWIN32() override = default;
    zrregkey_s* key_;
    unsigned flags_;
    const KTPropertyDefault* defaults_;
};

// A new store over `key`; it becomes the process-wide store when none is installed (an
// installed one stays). *out holds the creation reference. 0, or -19 (ZR_ENOMEM).
int KTPropertiesWIN32__newAndInstall(KTPropertiesWIN32** out, zrregkey_s* key, unsigned flags,
                                     const KTPropertyDefault* defaults);
