@echo off
rem qx5 at work on the virtual hardware, with the simulator DLLs in simlib\
rem beside qx5.exe: what is connected, a backup of the memory, a write of a
rem changed image (backup, only the changed page, read back) and a verify.
rem Nothing here touches a real port. The remote's memory lives in
rem remote.img of a new folder in %TEMP% between the commands.
rem   demo.cmd            the serial cable: a packet remote on a virtual COM3
rem   demo.cmd parallel   the parallel cable: an AT24C16 behind a virtual port 378
setlocal
set "qx5=%~dp0qx5.exe"
if not exist "%qx5%" (echo demo.cmd: qx5.exe is not beside demo.cmd 1>&2 & exit /b 1)
rem where the two changed bytes go, and the end of the memory (decimal)
set cable=
set at=4608
set end=32768
if "%~1"=="" goto chosen
if /i "%~1"=="serial" goto chosen
if /i not "%~1"=="parallel" goto usage
set "cable=--cable parallel "
set at=512
set end=2048
:chosen
set "work=%TEMP%\qx5-demo-%RANDOM%%RANDOM%"
mkdir "%work%"
if errorlevel 1 exit /b 1
pushd "%work%"
set "sim=--simulate %cable%--sim-image remote.img"
set status=0

call :show info
if errorlevel 1 goto failed
call :show read backup.hex
if errorlevel 1 goto failed
echo.
echo ^> rem a copy of the memory with two bytes changed at %at%
set /a after=at+2, rest=end-at-2
"%qx5%" %sim% -q read --address 0 --length %at% head.bin
if errorlevel 1 goto failed
"%qx5%" %sim% -q read --address %after% --length %rest% tail.bin
if errorlevel 1 goto failed
<nul set /p "=QX" >qx.bin
copy /b head.bin + qx.bin + tail.bin changed.bin >nul
if errorlevel 1 goto failed
call :show write changed.bin --backup before.bin
if errorlevel 1 goto failed
call :show verify changed.bin
if errorlevel 1 goto failed
rem the backup no longer matches: verify lists the bytes that differ (exit 4)
call :show verify backup.hex
if errorlevel 5 goto failed
if not errorlevel 4 goto failed
goto done

:failed
set status=1
echo demo.cmd: the step above failed 1>&2
:done
popd
rmdir /s /q "%work%"
exit /b %status%

:usage
echo usage: demo.cmd [serial^|parallel] 1>&2
exit /b 1

:show
echo.
echo ^> qx5 %sim% %*
"%qx5%" %sim% %*
exit /b %errorlevel%
