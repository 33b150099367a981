# LLVM's linker when the machine has it: the sanitizer build's programs carry
# large debug sections, which GNU ld links several times slower.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld BREVOL_HAVE_LLD)
if(BREVOL_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()
