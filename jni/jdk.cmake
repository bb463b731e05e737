# The JDK the JVMTI agent is built and tested against: JDK 17 when it is
# installed and JAVA_HOME does not name another one.
if(NOT DEFINED JAVA_HOME AND NOT DEFINED ENV{JAVA_HOME} AND EXISTS /usr/lib/jvm/java-17-openjdk-amd64)
  set(JAVA_HOME /usr/lib/jvm/java-17-openjdk-amd64 CACHE PATH "JDK the JVMTI agent is built against")
endif()
if(NOT JNI_FOUND)
  find_package(JNI REQUIRED COMPONENTS JVM)
endif()
if(NOT Java_FOUND)
  find_package(Java 17 REQUIRED COMPONENTS Runtime Development)
endif()
