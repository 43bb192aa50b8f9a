// Every message the module hands to the host's error reporter. The texts are
// part of the module's behaviour: hosts and tests compare them.
#ifndef VANTLE_MESSAGES_H
#define VANTLE_MESSAGES_H

// Turns each id and text pair below into a named constant character array, which the write code
// hands to PRV_REPORT or PRV_REFUSE by name. Being inline, an array is one object shared by every
// source that includes the header, so there are no duplicate definitions at link time. The text
// must be a string literal, because it initialises an array: "null stream" makes kMsgNullStream 12
// bytes, 11 characters and the terminator. The expansion supplies its own semicolon, so entries
// carry none. New entries must stand above the #undef at the end, which keeps the macro from
// reaching including sources.
#define VANTLE_MESSAGE(id, text) inline constexpr char id[] = text;

// Descriptor checks and the call frame.
VANTLE_MESSAGE(kMsgNullFileDescriptor, "null file descriptor")
VANTLE_MESSAGE(kMsgBadSignature, "invalid file descriptor signature")
VANTLE_MESSAGE(kMsgNullDmOpenRef, "null DmOpenRef")
VANTLE_MESSAGE(kMsgInvalidFileSize, "invalid file size")
VANTLE_MESSAGE(kMsgInvalidFileOffset, "invalid file offset")
VANTLE_MESSAGE(kMsgInvalidStateFlags, "invalid state flags")
VANTLE_MESSAGE(kMsgNullStream, "null stream")
VANTLE_MESSAGE(kMsgNullErrPtr, "null err ptr")

// Block cache.
VANTLE_MESSAGE(kMsgCachedBlockMismatch, "cached block index/MemHandle mismatch")
VANTLE_MESSAGE(kMsgCacheNotFlushed, "cache not flushed")
VANTLE_MESSAGE(kMsgBlockHandleMismatch, "block index/MemHandle mismatch")
VANTLE_MESSAGE(kMsgBlockIndexOutOfBounds, "block index out of bounds")
VANTLE_MESSAGE(kMsgInvalidUncompressArg, "invalid uncompress arg")
VANTLE_MESSAGE(kMsgMismatchedCachedBlock, "mismatched cached block index or MemHandle")
VANTLE_MESSAGE(kMsgDataBlockMissing, "data block missing")
VANTLE_MESSAGE(kMsgCacheSchemeBug, "bug in file block cache scheme")
VANTLE_MESSAGE(kMsgNullBlockPtr, "null block ptr")
VANTLE_MESSAGE(kMsgBadBlockSignature, "invalid data block signature")
VANTLE_MESSAGE(kMsgBlockRecTooBig, "block rec size is too big")
VANTLE_MESSAGE(kMsgInvalidBlockRecSize, "invalid block rec size")
VANTLE_MESSAGE(kMsgInvalidBlockDataSize, "invalid block data size")
VANTLE_MESSAGE(kMsgInvalidFilePos, "invalid file pos")
VANTLE_MESSAGE(kMsgNullBlkPP, "null blkPP")
VANTLE_MESSAGE(kMsgNullBlockIndexP, "null blockIndexP")
VANTLE_MESSAGE(kMsgNullDataOffsetP, "null dataOffsetP")
VANTLE_MESSAGE(kMsgFilePosOutOfBounds, "file pos out of bounds")
VANTLE_MESSAGE(kMsgCantUncompress, "can't uncompress a non-writeable file")

// Block store upkeep.
VANTLE_MESSAGE(kMsgLockReadOnlyFailed, "prvLockDataBlockReadOnly failed")
VANTLE_MESSAGE(kMsgBadDescriptorFileSize, "invalid file size in descriptor")
VANTLE_MESSAGE(kMsgBadDescriptorBlockCount, "invalid block count in descriptor")
VANTLE_MESSAGE(kMsgInvalidDataSize, "invalid data size")
VANTLE_MESSAGE(kMsgFileNotWriteable, "file is not writeable")
VANTLE_MESSAGE(kMsgNullSizeP, "null sizeP or recSizeP")
VANTLE_MESSAGE(kMsgUnexpectedNewDataSize, "unexpected new data size")
VANTLE_MESSAGE(kMsgInvalidFileSizePassed, "invalid file size passed")
VANTLE_MESSAGE(kMsgTruncationTooBig, "truncation size exceeds file size")
VANTLE_MESSAGE(kMsgRemoveRecordFailed, "DmRemoveRecord failed")
VANTLE_MESSAGE(kMsgInvalidBlockIndex, "invalid block index")
VANTLE_MESSAGE(kMsgCantCompress, "can't compress a non-writeable file")
VANTLE_MESSAGE(kMsgGetDataBlockSizeFailed, "PrvGetDataBlockSize failed")
VANTLE_MESSAGE(kMsgInvalidRecordSize, "invalid record size")
VANTLE_MESSAGE(kMsgGetRecordFailed, "DmGetRecord failed")
VANTLE_MESSAGE(kMsgHandleResizeFailed, "MemHandleResize failed")
VANTLE_MESSAGE(kMsgStreamTooLarge, "file size limit exceeded")

// Open and create.
VANTLE_MESSAGE(kMsgNullFileName, "null file name passed")
VANTLE_MESSAGE(kMsgInvalidOpenModeFlags, "invalid open mode flags")
VANTLE_MESSAGE(kMsgInvalidOpenMode, "invalid open mode")
VANTLE_MESSAGE(kMsgLeaveOpenIgnored, "fileModeLeaveOpen ignored")
VANTLE_MESSAGE(kMsgDatabaseInfoFailed, "DmDatabaseInfo failed")
VANTLE_MESSAGE(kMsgCreatedDbNotFound, "created db not found")
VANTLE_MESSAGE(kMsgUnexpectedErrorCode, "unexpected error code")

// Close.
VANTLE_MESSAGE(kMsgGetOpenInfoFailed, "DmGetOpenInfo failed")
VANTLE_MESSAGE(kMsgCloseDatabaseFailed, "DmCloseDatabase failed")

// Read and write.
VANTLE_MESSAGE(kMsgNegativeOffset, "negative offset not allowed")
VANTLE_MESSAGE(kMsgInvalidObjectCount, "invalid object count")
VANTLE_MESSAGE(kMsgInvalidObjectSize, "invalid object size")
VANTLE_MESSAGE(kMsgNullBaseP, "null baseP passed")
VANTLE_MESSAGE(kMsgBytesToReadOverflow, "bytesToRead overflow")
VANTLE_MESSAGE(kMsgLockForReadFailed, "PrvLockBlockByPos for read failed")
VANTLE_MESSAGE(kMsgBadDestructiveReadIndex, "invalid destructive read block index")
VANTLE_MESSAGE(kMsgChunkUnderflow, "chunk size underflow")
VANTLE_MESSAGE(kMsgChunkOverflow, "chunk size overflow")
VANTLE_MESSAGE(kMsgBlockCountUnderflow, "block count underflow")
VANTLE_MESSAGE(kMsgFileSizeUnderflow, "file size underflow")
VANTLE_MESSAGE(kMsgBytesLeftUnderflow, "bytesLeft underflow")
VANTLE_MESSAGE(kMsgNotAllRead, "not all expected bytes read")
VANTLE_MESSAGE(kMsgNullDataP, "null dataP passed")
VANTLE_MESSAGE(kMsgWriteWithoutAccess, "attempt to write without write access")
VANTLE_MESSAGE(kMsgWriteInDestructiveRead, "attempt to write a file in destructive read mode")
VANTLE_MESSAGE(kMsgBytesToWriteOverflow, "bytes to write overflow")
VANTLE_MESSAGE(kMsgNewFileSizeUnderflow, "new file size underflow")
VANTLE_MESSAGE(kMsgExtendFileLied, "PrvExtendFile lied")
VANTLE_MESSAGE(kMsgLockForWriteFailed, "PrvLockBlockByPos for write failed")
VANTLE_MESSAGE(kMsgNewDataSizeTooBig, "newDataSize too big")
VANTLE_MESSAGE(kMsgCurOffsetOverflow, "curOffset overflow")
VANTLE_MESSAGE(kMsgTooMuchWritten, "too much written")
VANTLE_MESSAGE(kMsgNotEnoughWritten, "not enough written")

// Seek and truncate.
VANTLE_MESSAGE(kMsgSeekInDestructiveRead, "attempt to seek a file in destructive read mode")
VANTLE_MESSAGE(kMsgInvalidOrigin, "invalid origin")
VANTLE_MESSAGE(kMsgPositionUnderflow, "position underflow")
VANTLE_MESSAGE(kMsgPositionOverflow, "position overflow")
VANTLE_MESSAGE(kMsgTruncateWithoutAccess, "attempt to truncate without write access")
VANTLE_MESSAGE(kMsgTruncateInDestructiveRead, "attempt to truncate a file in destructive read mode")

// Control operations.
VANTLE_MESSAGE(kMsgBadCreatedStatusArgs, "invalid arg(s) for fileOpGetCreatedStatus")
VANTLE_MESSAGE(kMsgBadOpenDbRefArgs, "invalid arg(s) for fileOpGetOpenDbRef")
VANTLE_MESSAGE(kMsgAlreadyDestructive, "file is already in destructive read mode")
VANTLE_MESSAGE(kMsgUnknownFileOp, "unknown FileOpEnum")

#undef VANTLE_MESSAGE

#endif
