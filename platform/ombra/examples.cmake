# Run in the examples folder (cmake -P): objects holding the standard test
# string for trying zrscan, written from two halves so that no file of the
# repository holds it whole.
file(WRITE eicar.com [=[X5O!P%@AP[4\PZX54(P^)7CC)7}$]=])
file(APPEND eicar.com [=[EICAR-STANDARD-ANTIVIRUS-]=] [=[TEST-FILE!$H+H*]=])
file(ARCHIVE_CREATE OUTPUT eicar.7z PATHS eicar.com FORMAT 7zip)
file(ARCHIVE_CREATE OUTPUT eicar.com.bz2 PATHS eicar.com FORMAT raw COMPRESSION BZip2)
file(ARCHIVE_CREATE OUTPUT eicar.com.xz PATHS eicar.com FORMAT raw COMPRESSION XZ)
file(ARCHIVE_CREATE OUTPUT eicar.tar.zst PATHS eicar.com FORMAT gnutar COMPRESSION Zstd)
file(ARCHIVE_CREATE OUTPUT nested.zip PATHS eicar.7z eicar.com.bz2 FORMAT zip)
