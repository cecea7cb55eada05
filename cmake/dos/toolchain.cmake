# The DOS target: real-mode .COM programs from the host g++ in 16-bit mode
# (-m16: 32-bit code with size prefixes, so a 386 or later). Freestanding: no
# host header or library; common/dos/include has the few standard headers used.
# -mregparm=3 (the first three arguments in EAX, EDX, ECX) saves about a tenth
# of the code; the assembly entries in common/dos rely on it.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR i386)

if(NOT RATEKIT_DOS_CXX)
  set(RATEKIT_DOS_CXX g++)
endif()
set(CMAKE_CXX_COMPILER ${RATEKIT_DOS_CXX})
set(CMAKE_ASM_COMPILER ${RATEKIT_DOS_CXX})
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(CMAKE_CXX_FLAGS_INIT "-m16 -march=i386 -Os -ffreestanding -fno-exceptions -fno-rtti \
-fno-threadsafe-statics -fno-pic -fno-pie -fno-stack-protector -fno-asynchronous-unwind-tables \
-fno-unwind-tables -mpreferred-stack-boundary=2 -mregparm=3 -fno-delete-null-pointer-checks \
--param=min-pagesize=0 -fomit-frame-pointer -malign-data=abi -ffunction-sections -fdata-sections -nostdinc")
set(CMAKE_ASM_FLAGS_INIT "-m16 -ffreestanding -nostdinc")
