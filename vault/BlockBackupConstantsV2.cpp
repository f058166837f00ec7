// The constants of the second and third vault formats (the table is in BlockBackupConstantsV2.h).
#include "BlockBackupConstantsV2.h"

namespace {

const int64_t kMaxDbSizeV2 = 0x20000000000LL;

}  // namespace

int32_t BlockBackupConstantsV2::GetDbCompressionMethod() const
{
    return 1;
}

int64_t BlockBackupConstantsV2::GetMaxDbSizeSupported() const
{
    return kMaxDbSizeV2;
}

int32_t BlockBackupConstantsV3::GetDbCompressionMethod() const
{
    return 2;
}

int64_t BlockBackupConstantsV3::GetMaxDbSizeSupported() const
{
    return kMaxDbSizeV2;
}
