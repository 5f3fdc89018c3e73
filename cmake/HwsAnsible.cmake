# Finds what the Ansible collection needs: ansible-galaxy (ansible-core) to build its tarball.
# Sets HWS_ANSIBLE_FOUND. With HWS_BUILD_ANSIBLE given ON, its absence is an error; not given,
# the option defaults to what was found (at top level only), with a STATUS line when it is not.
set(HWS_ANSIBLE_FOUND OFF)
if((DEFINED HWS_BUILD_ANSIBLE AND NOT HWS_BUILD_ANSIBLE) OR
   (NOT PROJECT_IS_TOP_LEVEL AND NOT DEFINED HWS_BUILD_ANSIBLE))
  return()
endif()
find_program(HWS_ANSIBLE_GALAXY ansible-galaxy)
if(HWS_ANSIBLE_GALAXY)
  set(HWS_ANSIBLE_FOUND ON)
elseif(HWS_BUILD_ANSIBLE)
  message(FATAL_ERROR "HWS_BUILD_ANSIBLE: ansible-galaxy not found (Debian: ansible-core)")
else()
  message(STATUS "ansible-galaxy not found: the Ansible collection is not built (Debian: ansible-core)")
endif()
